// The window controls on a Qt window. Skip-taskbar is the EWMH state _NET_WM_STATE_SKIP_TASKBAR on X11; Wayland has
// no such hint, and there it only records the wish.
#pragma once

#include <functional>
#include <memory>

#include "platform/window/window_controls.h"

class QWindow;

namespace tarvolen::window {

class QtWindowControls final : public WindowControls {
 public:
  explicit QtWindowControls(QWindow& window);
  ~QtWindowControls() override;

  void setFrameless(bool frameless) override;
  bool startSystemMove() override;
  void show() override;
  void hide() override;
  void focus() override;
  void minimize() override;
  void maximize() override;
  void unmaximize() override;
  void restore() override;
  void setAlwaysOnTop(bool on) override;
  void setSkipTaskbar(bool skip) override;
  void setPreventClose(bool prevent) override;
  bool isVisible() const override;
  bool isMinimized() const override;
  bool isMaximized() const override;
  bool isFullScreen() const override;
  bool isAlwaysOnTop() const override;
  bool isSkipTaskbar() const override { return skipTaskbar_; }
  void setListener(std::function<void(WindowEvent)> listener) override;

 private:
  class Filter;
  void applySkipTaskbar();
  QWindow& window_;
  std::unique_ptr<Filter> filter_;
  std::function<void(WindowEvent)> listener_;
  bool skipTaskbar_ = false;
  bool preventClose_ = false;
};

}  // namespace tarvolen::window
