// The application-level window manager: reacts to the main window's events (close, focus, minimise, restore,
// move, resize) and to the desktop's window-extension events, answers the close request by exiting or hiding to
// the tray, drives the title bar, and keeps launch at login in step with its setting.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include "app/state/preferences/storage_failure.h"

namespace tarvolen::window {
enum class WindowEvent;
}
namespace tarvolen::window_ext {
class WindowExtSource;
}
namespace tarvolen::state {
class AutoLaunchListener;
class KeyedDebouncer;
class ProviderContainer;
}  // namespace tarvolen::state

namespace tarvolen::shell {

class WindowController;

class AppWindowManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool maximized READ maximized NOTIFY windowFlagsChanged)
  Q_PROPERTY(bool alwaysOnTop READ alwaysOnTop NOTIFY windowFlagsChanged)

 public:
  struct Services {
    // The verified save of the current settings; a StorageFailure has already been shown as a notice.
    std::function<QCoro::Task<std::expected<bool, state::StorageFailure>>()> saveConfigNow;
    std::function<QCoro::Task<void>()> exitApp;
    std::function<void(bool restore)> saveWindowPlacement;
    std::function<void()> scheduleSavePreferences;
    // Launch at login; a failure is logged and shown, the setting stays and the next start retries.
    std::function<std::expected<void, std::string>(bool enabled)> setAutoLaunch;
    std::function<void(const QString&)> log;
    std::function<void(const QString&)> notice;
  };

  AppWindowManager(WindowController& controller, state::ProviderContainer& container,
                   state::KeyedDebouncer& debouncer, Services services);
  ~AppWindowManager() override;

  // Listens to the desktop's window-extension events (one source; the manager is its only listener).
  void listenTo(window_ext::WindowExtSource& source);

  // Exit allowed: minimiseOnExit off exits; otherwise (or with exit not allowed) save, then hide to the tray.
  QCoro::Task<void> handleWindowCloseRequest(bool exitAllowed = true);
  void onWindowEvent(window::WindowEvent event);

  bool maximized() const { return maximized_; }
  bool alwaysOnTop() const { return alwaysOnTop_; }

  // The title bar's controls.
  Q_INVOKABLE void loadWindowFlags();
  Q_INVOKABLE void startDrag();
  Q_INVOKABLE void toggleAlwaysOnTop();
  Q_INVOKABLE void minimize();
  Q_INVOKABLE void toggleMaximize();
  Q_INVOKABLE void requestClose();
  // Ctrl+W: hides to the tray, never exits.
  Q_INVOKABLE void closeWindowShortcut();
  // A hover over the content (no button held).
  Q_INVOKABLE void hovered();

  // The tray's Exit: the exit with its save first.
  void exitApp();

  // Entry and setting agree afterwards unless the service failed.
  void setAutoLaunch(bool wanted);

 signals:
  void windowFlagsChanged();
  // The machine woke from sleep.
  void systemWoke();
  // A tray host (re)appeared: the tray icon is made again.
  void taskbarCreated();

 private:
  // Runs a handler's work detached; its failure goes to the unhandled-error report, never into the Qt loop.
  void detach(std::function<QCoro::Task<void>()> work);
  void log(const QString& line);

  WindowController& controller_;
  state::ProviderContainer& container_;
  Services services_;
  std::unique_ptr<state::AutoLaunchListener> autoLaunch_;
  bool maximized_ = false;
  bool alwaysOnTop_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace tarvolen::shell
