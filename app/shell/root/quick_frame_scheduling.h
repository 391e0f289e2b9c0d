// Frame scheduling of the Qt Quick window for the render pause: while suspended, no frame is drawn and the
// animation clock stops ticking, so a hidden window costs no CPU; restoring lets both run again.
#pragma once

#include <memory>

#include "app/state/utils/render_pause_controller.h"

class QQuickWindow;

namespace tarvolen::shell {

class QuickFrameScheduling final : public state::FrameScheduling {
 public:
  // Installs the application's animation clock on the calling (UI) thread.
  explicit QuickFrameScheduling(QQuickWindow& window);
  ~QuickFrameScheduling() override;

  void suspendFrames() override;
  void restoreFrames() override;
  void scheduleFrame() override;

  // Animation ticks so far (a clock advance while animations run).
  long long ticks() const;

 private:
  class Driver;
  QQuickWindow& window_;
  std::unique_ptr<Driver> driver_;
};

}  // namespace tarvolen::shell
