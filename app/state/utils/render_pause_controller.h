// Stops frame production while the main window is hidden: a pause is scheduled through the keyed throttler and
// lifted at once when the window comes back.
#pragma once

#include <chrono>
#include <functional>

#include <QString>

#include "app/state/utils/keyed_throttler.h"

namespace tarvolen::state {

// The toolkit's frame scheduling, as the controller needs it.
class FrameScheduling {
 public:
  virtual ~FrameScheduling() = default;
  // Keep what drives frames aside and stop producing them.
  virtual void suspendFrames() = 0;
  // Put back what suspendFrames() kept aside.
  virtual void restoreFrames() = 0;
  // Produce one frame now.
  virtual void scheduleFrame() = 0;
};

class RenderPauseController {
 public:
  static constexpr std::chrono::seconds kPauseAfter{5};

  // The pause goes through `throttler` under the renderPause tag; `log` writes one diagnostic line.
  RenderPauseController(KeyedThrottler& throttler, FrameScheduling& frames, std::function<void(const QString&)> log);

  bool isPaused() const { return paused_; }
  // Pauses 5 s from now unless a pause is already scheduled.
  void schedulePause();
  void pause();
  // Cancels a scheduled pause and, when paused, brings frames back and draws one.
  void resumeRendering();
  // After a tray menu click: draw its effect, then pause again later.
  void resumeAndReschedulePause();

 private:
  KeyedThrottler& throttler_;
  FrameScheduling& frames_;
  std::function<void(const QString&)> log_;
  bool paused_ = false;
};

}  // namespace tarvolen::state
