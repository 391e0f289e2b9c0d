// Waking from sleep puts the desktop's proxy back when it was changed meanwhile: logind's PrepareForSleep(false)
// on a private bus standing in for the system bus reaches the running host's window manager, the host hands it
// to the system-proxy listener, and the listener asks the desktop again although the state it confirmed before
// has not changed. The desktop is KDE's kioslaverc under a temporary XDG_CONFIG_HOME.
#include <chrono>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/shell/app_host.h"
#include "app/shell/main_window.h"
#include "app/shell/root/app_window_manager.h"
#include "app/shell/startup.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"

namespace tarvolen::shell {
namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

TEST(HostWake, AWakeAsksTheDesktopForTheConfirmedProxyAgain) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // The bus first: the window's event source connects to the system bus once, when the root comes up.
  QProcess bus;
  bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                            QStringLiteral("--nopidfile"),
                                            QStringLiteral("--address=unix:path=") + root.filePath("bus"),
                                            QStringLiteral("--print-address")});
  ASSERT_TRUE(bus.waitForStarted(5000));
  ASSERT_TRUE(pumpUntil([&] { return bus.canReadLine() || bus.waitForReadyRead(100); }));
  const QString address = QString::fromUtf8(bus.readLine().trimmed());
  qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
  QDBusConnection logind = QDBusConnection::connectToBus(address, QStringLiteral("logind"));
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  const QString config = root.filePath(QStringLiteral("config"));
  QDir().mkpath(config);
  qputenv("XDG_CONFIG_HOME", config.toUtf8());
  qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("run")).toUtf8());
  qputenv("XDG_CURRENT_DESKTOP", "KDE");
  QDir().mkpath(root.filePath(QStringLiteral("run")));
  QFile::setPermissions(root.filePath(QStringLiteral("run")),
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  static int argc = 1;
  static char name[] = "app_shell_wake_test";
  static char* argv[] = {name, nullptr};
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
  QApplication app(argc, argv);

  const QString home = root.filePath(QStringLiteral("home"));
  QDir().mkpath(home);
  {
    ShellState shell{state::appClock()};
    MainWindow window{shell, state::appClock(), [](const QString&) {}};
    auto host = std::make_unique<AppHost>(home, window, false);
    const auto installed = QCoro::waitFor(host->installState(models::AppState{}, models::Config{}));
    ASSERT_TRUE(installed) << installed.error();
    // The instance lock is the start-up's: the window is brought up directly.
    (void)window.bringUpMainWindow(models::WindowProps{});
    shell.showRoot();
    ASSERT_TRUE(pumpUntil([&] { return window.windowManager() != nullptr; }));
    state::ProviderContainer& container = *state::GlobalAppState::instance().container();
    int woke = 0;
    QObject::connect(window.windowManager(), &AppWindowManager::systemWoke, [&] { ++woke; });

    // A running connection with the system proxy on: the desktop points at the mixed port.
    const QString rc = QDir(config).filePath(QStringLiteral("kioslaverc"));
    auto rcText = [&] {
      QFile f(rc);
      return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    };
    container.notifier(state::networkSettingProvider)->updateStateIfChanged([](const models::NetworkProps& n) {
      return n.copyWith([](models::NetworkProps& c) { c.systemProxy = true; });
    });
    container.notifier(state::runTimeProvider)->setState(std::int64_t{0});
    ASSERT_TRUE(pumpUntil([&] { return rcText().contains(QStringLiteral("ProxyType=1")); })) << rcText().toStdString();
    ASSERT_TRUE(pumpUntil([&] { return container.read(state::realSystemProxyEnableProvider); }));

    // Changed behind our back while asleep; the state we confirmed has not changed, so nothing asks again...
    {
      QFile f(rc);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("[Proxy Settings]\nProxyType=0\n");
    }
    auto send = [&](bool sleeping) {
      QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                  QStringLiteral("org.freedesktop.login1.Manager"),
                                                  QStringLiteral("PrepareForSleep"));
      m << sleeping;
      return logind.send(m);
    };
    ASSERT_TRUE(send(true));
    pumpUntil([] { return false; }, std::chrono::milliseconds(800));
    EXPECT_FALSE(rcText().contains(QStringLiteral("ProxyType=1")));
    // ...until the wake.
    ASSERT_TRUE(send(false));
    ASSERT_TRUE(pumpUntil([&] { return woke == 1; })) << "the window manager heard no wake";
    EXPECT_TRUE(pumpUntil([&] { return rcText().contains(QStringLiteral("ProxyType=1")); })) << rcText().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return container.read(state::realSystemProxyEnableProvider); }));

    // The connection off: the user's own settings (none) come back.
    container.notifier(state::runTimeProvider)->setState(std::nullopt);
    EXPECT_TRUE(pumpUntil([&] { return !rcText().contains(QStringLiteral("ProxyType=1")); })) << rcText().toStdString();
    EXPECT_TRUE(pumpUntil([&] { return !container.read(state::realSystemProxyEnableProvider); }));
    host.reset();
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
  bus.terminate();
  bus.waitForFinished(5000);
}

}  // namespace
}  // namespace tarvolen::shell
