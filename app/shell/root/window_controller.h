// The main window's controller: show, hide to the tray, visibility and toggle, each in the order the shell needs
// (rendering back before showing, a pause scheduled when hiding, the taskbar button following the window).
#pragma once

#include <functional>

#include <QString>

namespace tarvolen::window {
class WindowControls;
}
namespace tarvolen::state {
class RenderPauseController;
}

namespace tarvolen::shell {

class WindowController {
 public:
  // `resolvePlacement(restore)` re-fits the window into its work area and never fails.
  WindowController(window::WindowControls& window, state::RenderPauseController& renderPause,
                   std::function<void(bool restore)> resolvePlacement, std::function<void(const QString&)> log);

  void showMainWindow();
  void hideMainWindow();
  void hideToTray() { hideMainWindow(); }
  bool isMainWindowVisible();
  void toggleMainWindow();

  window::WindowControls& window() { return window_; }
  state::RenderPauseController& renderPause() { return renderPause_; }

 private:
  window::WindowControls& window_;
  state::RenderPauseController& renderPause_;
  std::function<void(bool)> resolvePlacement_;
  std::function<void(const QString&)> log_;
};

}  // namespace tarvolen::shell
