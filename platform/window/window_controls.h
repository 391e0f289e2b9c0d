// What the main window's controller, title bar and event handling ask of the window manager: the frameless
// window's moves, states and flags, and its events. Qt's window implements it in the application; tests script it.
#pragma once

#include <functional>

namespace tarvolen::window {

enum class WindowEvent {
  closeRequested,
  focused,
  blurred,
  maximized,
  unmaximized,
  minimized,
  restored,
  resized,
  moved,
  fullScreenEntered,
  fullScreenLeft,
};

class WindowControls {
 public:
  virtual ~WindowControls() = default;

  virtual void setFrameless(bool frameless) = 0;
  // Hands the move to the window manager while the pointer is held; false when it refused.
  virtual bool startSystemMove() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void restore() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;
  // Off the taskbar and the pager (no effect where the window system offers no such hint).
  virtual void setSkipTaskbar(bool skip) = 0;
  // While set, a close request from the system does not close the window: it is delivered as closeRequested.
  virtual void setPreventClose(bool prevent) = 0;

  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isFullScreen() const = 0;
  virtual bool isAlwaysOnTop() const = 0;
  virtual bool isSkipTaskbar() const = 0;

  // One listener; events arrive on the UI thread after the state they report has changed.
  virtual void setListener(std::function<void(WindowEvent)> listener) = 0;
};

}  // namespace tarvolen::window
