// The desktop application's entry: one instance per user, then the start-up on the one window.
#include <QApplication>
#include <QDir>
#include <QQuickStyle>
#include <QtQml/QQmlExtensionPlugin>

#include "app/models/view_state.h"
#include "app/shell/app_host.h"
#include "app/shell/main_window.h"
#include "app/shell/startup.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/private_files.h"
#include "app/ui_kit/notice_overlay_state.h"
#include "app/account/shell/panel_web_environment.h"
#include "platform/clipboard/clipboard.h"
#include "platform/instance/instance.h"
#include "platform/webview/webview.h"

// QML modules linked in statically need a reference to their plugin class; without these imports
// the linker may drop the plugins, and the QML imports then fail at run time.
Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
// The shared controls: the empty pages' illustrations.
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)

int main(int argc, char* argv[]) {
  using namespace tarvolen;
  // Before anything is written: the database, profiles, the secure store and the logs are the user's alone.
  state::makeNewFilesPrivate();
  // The web engine asks for its GL sharing before the application object exists.
  ::platform::webview::prepareWebEngine();
  QApplication app(argc, argv);
  account::setWebEngineStarter(::platform::webview::startWebEngine);
  QApplication::setApplicationName(QStringLiteral("tarvolen"));
  QApplication::setApplicationDisplayName(QStringLiteral("Tarvolen"));
  QApplication::setApplicationVersion(shell::packageInfo().version);
  // Our style: the theme table's controls, Material for the rest.
  QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
  auto& logger = state::AppLogger::instance();
  auto log = [&logger](const QString& line) { logger.logAppMessage(line); };

  const QString home = state::AppPaths::instance().getHomeDirPath();
  QDir().mkpath(home);
  state::tightenHome(home);
  // value(1) gives an empty string when there is no argument, where at(1) would be out of range.
  const QString link = QApplication::arguments().value(1);
  const instance::LockAttempt lock =
      instance::SingleInstanceLock::instance().tryLockInstanceFile(instance::instanceLockPath(home));
  // Another process holds the lock, so it is asked to come forward and is handed the link. This
  // process ends with 0 whether or not the other one answers, before a window or the event loop
  // exists.
  if (lock.result == instance::LockResult::heldElsewhere) {
    if (!instance::requestWindowActivation(home, link)) {
      logger.logAppMessage(QStringLiteral("existing instance activation failed: no answer from the running instance"),
                           models::LogLevel::warning);
    }
    return 0;
  }

  state::Clock& clock = state::appClock();
  shell::ShellState shell(clock);
  shell.setClipboard([](const QString& text) { ::platform::clipboard::setText(text); });
  shell::MainWindow window(shell, clock, log);
  // False here means the attempt neither got the lock nor found another holder. The window and the
  // host are still built, because the start-up sequence that reports the failure works on them.
  const bool held = lock.result == instance::LockResult::acquired;
  shell::AppHost host(home, window, held);
  // Passed as a function because storeAction() is null until installState has run; the window asks
  // for it only on entering the root view.
  window.setStoreActionSource([&host] { return host.storeAction(); });
  // Each of these locals refers to earlier ones, and C++ destroys them in reverse: startup, host,
  // window, then shell. Keep the order, or a destructor could reach an object that is already
  // gone.
  shell::StartupSequence startup(shell, host, clock);

  // Notices reach the overlay only while the root frame is up; earlier requests are dropped.
  QObject::connect(&state::GlobalAppState::instance(), &state::GlobalAppState::noticeRequested, &shell,
                   [&shell](const QString& text, const models::MessageActionState& action, bool hasAction) {
                     if (shell.view() != u"root") return;
                     if (hasAction) {
                       shell.noticeState().addNotice(text, action);
                     } else {
                       shell.noticeState().addNotice(text);
                     }
                   });

  instance::ActivationServer activation(home, log);
  if (held) {
    // Only the lock holder listens, so a second start has one receiver. A listen error is logged
    // and the start-up goes on.
    if (auto error = activation.listen()) logger.logAppMessage(QStringLiteral("activation channel: ") + *error);
    QObject::connect(&activation, &instance::ActivationServer::activationRequested, &window,
                     [&](const std::optional<QString>& requested) {
                       logger.logAppMessage(requested ? QStringLiteral("activation requested with a link")
                                                      : QStringLiteral("activation requested"));
                       window.activate();
                       if (requested) host.queueDeepLink(*requested);
                     });
    // Queued before the start-up runs, like a link from a second start; an argument that
    // checkActivationLink refuses is ignored.
    if (instance::checkActivationLink(link.toUtf8())) host.queueDeepLink(link);
    startup.runStartup();
  } else {
    startup.showLockFailure(lock.error);
  }
  // Both branches end in the event loop, so the lock failure's window can also paint and react to
  // input.
  return QApplication::exec();
}
