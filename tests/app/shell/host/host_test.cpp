// The host's installed state: the TUN switch that the tray, hotkeys and dashboard reach through the set-up notifier
// is the host's TUN switch actions (its queue and snapshot), not a second implementation.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/shell/app_host.h"
#include "app/shell/main_window.h"
#include "app/shell/startup.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"

namespace tarvolen::shell {
namespace {

// As the application: a QApplication, since the tray's menu is made of widgets.
QApplication& widgetApp() {
  static int argc = 1;
  static char name[] = "app_shell_host_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
    return new QApplication(argc, argv);
  }();
  return *app;
}

TEST(ShellHost, TheSetupsTunSwitchRunsThroughTheHostsTunSwitchActions) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  // Everything the host stores goes under the temporary root, set before anything reads it.
  qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
  qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
  qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("run")).toUtf8());
  QDir().mkpath(root.filePath(QStringLiteral("run")));
  QFile::setPermissions(root.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                  QFileDevice::ExeOwner);
  widgetApp();

  state::Clock& clock = state::appClock();
  ShellState shell(clock);
  MainWindow window(shell, clock, [](const QString&) {});
  const QString home = root.filePath(QStringLiteral("home"));
  QDir().mkpath(home);
  auto host = std::make_unique<AppHost>(home, window, false);
  const auto installed = QCoro::waitFor(host->installState(models::AppState{}, models::Config{}));
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_TRUE(host->tunSwitch());

  // The switch's first step asks the core for the device; here it answers "off" without a core.
  int refreshes = 0;
  host->tunSwitch()->hooks().refreshTunStatus = [&refreshes](bool) -> QCoro::Task<bool> {
    ++refreshes;
    co_return false;
  };
  state::ProviderContainer& container = *state::GlobalAppState::instance().container();
  ASSERT_FALSE(container.read(state::networkSettingProvider).tunEnabledOnConnect);
  const bool switched = QCoro::waitFor(container.notifier(state::setupActionProvider)->switchTun(false));
  EXPECT_TRUE(switched);
  EXPECT_EQ(refreshes, 1);
  // Kept as the state to restore on connect: the TUN switch actions' own record of a user's switch.
  EXPECT_EQ(container.read(state::networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(false));

  host.reset();
  // Without the host nothing switches.
  EXPECT_FALSE(QCoro::waitFor(container.notifier(state::setupActionProvider)->switchTun(false)));
}

}  // namespace
}  // namespace tarvolen::shell
