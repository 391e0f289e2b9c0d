/*
 * Shows, hides and toggles the main window through ordered calls on the window and the render
 * pause. Toggling keeps no flag of its own: it asks the window each time, and that check is logged
 * when a log is given.
 */
#include "app/shell/root/window_controller.h"

#include "app/state/utils/render_pause_controller.h"
#include "platform/window/window_controls.h"

namespace tarvolen::shell {

WindowController::WindowController(window::WindowControls& window, state::RenderPauseController& renderPause,
                                   std::function<void(bool restore)> resolvePlacement,
                                   std::function<void(const QString&)> log)
    : window_(window), renderPause_(renderPause), resolvePlacement_(std::move(resolvePlacement)),
      log_(std::move(log)) {}

void WindowController::showMainWindow() {
  renderPause_.resumeRendering();
  window_.setSkipTaskbar(false);
  if (window_.isMinimized()) window_.restore();
  // Comes before show(), so a hidden window is already re-fitted when it appears; an empty
  // callback leaves the placement alone.
  if (resolvePlacement_) resolvePlacement_(true);
  window_.show();
  window_.focus();
}

void WindowController::hideMainWindow() {
  renderPause_.schedulePause();
  window_.hide();
  window_.setSkipTaskbar(true);
}

bool WindowController::isMainWindowVisible() {
  const bool visible = window_.isVisible();
  if (log_) log_(QStringLiteral("window visible check: ") + QLatin1String(visible ? "true" : "false"));
  return visible;
}

void WindowController::toggleMainWindow() {
  if (isMainWindowVisible()) {
    hideMainWindow();
  } else {
    showMainWindow();
  }
}

}  // namespace tarvolen::shell
