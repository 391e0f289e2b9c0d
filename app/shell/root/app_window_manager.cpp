/*
 * Turns window events, desktop events and title-bar calls into rendering pauses, placement saves,
 * and an exit or a hide to the tray. Close requests meet in handleWindowCloseRequest(), which the
 * handlers here start through detach() so that they need not wait and its exceptions are reported.
 * The cached maximized and on-top flags change only in loadWindowFlags(). Each Services callback
 * is tested before use, so an empty one just skips its step.
 */
#include "app/shell/root/app_window_manager.h"

#include "app/models/settings.h"
#include "app/shell/root/window_controller.h"
#include "app/state/container/container.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/render_pause_controller.h"
#include "platform/window/window_controls.h"
#include "platform/window_ext/window_ext.h"

namespace tarvolen::shell {
namespace {

// The callable is taken by value so that it lives in the coroutine frame, with its captures, until
// the awaited work has ended.
QCoro::Task<void> guarded(std::function<QCoro::Task<void>()> work) {
  try {
    co_await work();
  } catch (...) {
    state::reportUnhandledError(std::current_exception());
  }
}

}  // namespace

AppWindowManager::AppWindowManager(WindowController& controller, state::ProviderContainer& container,
                                   state::KeyedDebouncer& debouncer, Services services)
    : controller_(controller), container_(container), services_(std::move(services)),
      alive_(std::make_shared<bool>(true)) {
  controller_.window().setListener([this](window::WindowEvent e) { onWindowEvent(e); });
  autoLaunch_ = std::make_unique<state::AutoLaunchListener>(container_, debouncer,
                                                            [this](bool enabled) { setAutoLaunch(enabled); });
}

AppWindowManager::~AppWindowManager() {
  *alive_ = false;
  // The listener set in the constructor captures this; an empty one replaces it so that the window
  // cannot call into a destroyed manager.
  controller_.window().setListener({});
}

void AppWindowManager::log(const QString& line) {
  if (services_.log) services_.log(line);
}

void AppWindowManager::detach(std::function<QCoro::Task<void>()> work) {
  // A QCoro task starts at once and runs up to its first suspension inside this call. Dropping the
  // handle does not cancel it; the rest runs later from the event loop.
  auto task = guarded(std::move(work));
  (void)task;
}

void AppWindowManager::listenTo(window_ext::WindowExtSource& source) {
  connect(&source, &window_ext::WindowExtSource::shouldTerminate, this, [this] {
    log(QStringLiteral("shouldTerminate"));
    if (services_.exitApp) detach(services_.exitApp);
  });
  connect(&source, &window_ext::WindowExtSource::systemSleep, this, [this] { log(QStringLiteral("systemSleep")); });
  connect(&source, &window_ext::WindowExtSource::systemWake, this, [this] {
    log(QStringLiteral("systemWake"));
    // Rendering is resumed before the signal goes out, so the receivers of systemWoke() act after
    // that call.
    controller_.renderPause().resumeRendering();
    emit systemWoke();
  });
  connect(&source, &window_ext::WindowExtSource::taskbarCreated, this,
          [this] {
            log(QStringLiteral("taskbarCreated"));
            emit taskbarCreated();
          });
}

void AppWindowManager::exitApp() {
  if (services_.exitApp) detach(services_.exitApp);
}

QCoro::Task<void> AppWindowManager::handleWindowCloseRequest(bool exitAllowed) {
  const bool minimizeOnExit = container_.read(state::appSettingProvider).minimizeOnExit;
  // Exit needs both conditions: with minimizeOnExit off, a request that passes false still goes on
  // to the save and the hide.
  if (!minimizeOnExit && exitAllowed) {
    if (services_.exitApp) co_await services_.exitApp();
    co_return;
  }
  if (services_.saveConfigNow) {
    auto saved = co_await services_.saveConfigNow();
    // The save has shown its notice; the window stays open.
    if (!saved) co_return;
  }
  controller_.hideToTray();
}

void AppWindowManager::onWindowEvent(window::WindowEvent event) {
  using window::WindowEvent;
  auto& pause = controller_.renderPause();
  // restore is true after unmaximizing and restoring, and false for focus, move and resize.
  auto savePlacement = [this](bool restore) {
    if (services_.saveWindowPlacement) services_.saveWindowPlacement(restore);
  };
  switch (event) {
    case WindowEvent::closeRequested:
      detach([this] { return handleWindowCloseRequest(true); });
      break;
    case WindowEvent::focused:
      log(QStringLiteral("focus"));
      pause.resumeRendering();
      savePlacement(false);
      break;
    // Maximizing refreshes the flags but saves no placement, unlike unmaximizing.
    case WindowEvent::maximized:
      pause.resumeRendering();
      loadWindowFlags();
      break;
    case WindowEvent::unmaximized:
      pause.resumeRendering();
      savePlacement(true);
      loadWindowFlags();
      break;
    case WindowEvent::minimized:
      if (services_.scheduleSavePreferences) services_.scheduleSavePreferences();
      log(QStringLiteral("minimize"));
      // Minimizing is the only event here that schedules a pause; focus, maximize, unmaximize,
      // restore, hover and system wake each resume rendering.
      pause.schedulePause();
      break;
    case WindowEvent::restored:
      log(QStringLiteral("restore"));
      pause.resumeRendering();
      savePlacement(true);
      break;
    case WindowEvent::resized:
    case WindowEvent::moved:
      savePlacement(false);
      break;
    // Losing the focus alone does not pause rendering, since the window may still be visible.
    case WindowEvent::blurred:
    case WindowEvent::fullScreenEntered:
    case WindowEvent::fullScreenLeft:
      break;
  }
}

void AppWindowManager::loadWindowFlags() {
  const bool maximized = controller_.window().isMaximized();
  const bool onTop = controller_.window().isAlwaysOnTop();
  // A refresh that finds nothing new emits no signal, so a toggle and the window event that
  // follows it may both call this.
  if (maximized == maximized_ && onTop == alwaysOnTop_) return;
  maximized_ = maximized;
  alwaysOnTop_ = onTop;
  emit windowFlagsChanged();
}

void AppWindowManager::startDrag() {
  if (controller_.window().isFullScreen()) return;
  controller_.window().startSystemMove();
}

void AppWindowManager::toggleAlwaysOnTop() {
  auto& w = controller_.window();
  w.setAlwaysOnTop(!w.isAlwaysOnTop());
  // No event handled above reports a change of the on-top state, so the flag has to be refreshed
  // here.
  loadWindowFlags();
}

void AppWindowManager::minimize() { controller_.window().minimize(); }

void AppWindowManager::toggleMaximize() {
  // The corner preference that goes with it is a Windows 11 matter: window managers here draw their own.
  auto& w = controller_.window();
  if (w.isMaximized()) {
    w.unmaximize();
  } else {
    w.maximize();
  }
  // Should the window change its state only later, this finds the old value and the maximized or
  // unmaximized event refreshes it again.
  loadWindowFlags();
}

void AppWindowManager::requestClose() {
  detach([this] { return handleWindowCloseRequest(true); });
}

void AppWindowManager::closeWindowShortcut() {
  detach([this] { return handleWindowCloseRequest(false); });
}

void AppWindowManager::hovered() { controller_.renderPause().resumeRendering(); }

void AppWindowManager::setAutoLaunch(bool wanted) {
  if (!services_.setAutoLaunch) return;
  auto done = services_.setAutoLaunch(wanted);
  if (done) return;
  // Both values go through one arg() call, which fills them in a single pass, so a "%1" inside the
  // error text is left alone. Turning it off with error "denied" gives "Launch at login could not
  // be disabled: denied".
  const QString text = QStringLiteral("Launch at login could not be %1: %2")
                           .arg(QLatin1String(wanted ? "enabled" : "disabled"), QString::fromStdString(done.error()));
  log(text);
  if (services_.notice) services_.notice(text);
}

}  // namespace tarvolen::shell
