// The host's installed state: the TUN switch that the tray, hotkeys and dashboard reach through the set-up notifier
// is the host's TUN switch actions (its queue and snapshot), not a second implementation; the public-address
// check reaches the lookup services the host was given; the panel client talks through the host's HTTP client.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <QCoro/QCoroTask>

#include "app/account/api/panel_api_provider.h"
#include "app/account/api/panel_endpoints.h"
#include "app/account/panel_providers.h"
#include "app/core_link/actions/setup_action_notifier.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/shell/app_host.h"
#include "app/shell/main_window.h"
#include "app/shell/startup.h"
#include "app/state/global/global_app_state.h"
#include "app/state/http/ip_lookup_table.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/http/lookup_server.h"
#include "tests/support/fake_panel.h"

namespace tarvolen::shell {
namespace {

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limit.count()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}
void pumpFor(std::chrono::milliseconds span) {
  pumpUntil([] { return false; }, span);
}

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

// A host over a temporary root with its state installed, as the start-up leaves it.
class HostRun {
 public:
  HostRun() {
    const QString home = root.filePath(QStringLiteral("home"));
    QDir().mkpath(home);
    host = std::make_unique<AppHost>(home, window, false);
  }
  std::expected<void, std::string> install() {
    return QCoro::waitFor(host->installState(models::AppState{}, models::Config{}));
  }

  QTemporaryDir root;
  // Everything the host stores goes under the temporary root, set before anything reads it.
  bool prepared = prepare(root);
  ShellState shell{state::appClock()};
  MainWindow window{shell, state::appClock(), [](const QString&) {}};
  std::unique_ptr<AppHost> host;

 private:
  static bool prepare(const QTemporaryDir& root) {
    qputenv("XDG_DATA_HOME", root.filePath(QStringLiteral("data")).toUtf8());
    qputenv("XDG_CONFIG_HOME", root.filePath(QStringLiteral("config")).toUtf8());
    qputenv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("run")).toUtf8());
    QDir().mkpath(root.filePath(QStringLiteral("run")));
    QFile::setPermissions(root.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                    QFileDevice::ExeOwner);
    widgetApp();
    return root.isValid();
  }
};

TEST(ShellHost, TheSetupsTunSwitchRunsThroughTheHostsTunSwitchActions) {
  HostRun run;
  ASSERT_TRUE(run.prepared);
  const auto installed = run.install();
  ASSERT_TRUE(installed) << installed.error();
  auto& host = run.host;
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

// The running host's public-address check asks the services the environment names: here two local stand-ins, one
// of them answering for the first row and one for the last; the rows left empty ask nobody.
TEST(ShellHost, ThePublicAddressCheckAsksTheNamedServicesOnceTheCoreIsInitialised) {
  state::testing::LookupServer first(200, R"({"ip":"192.0.2.7","country_code":"jp"})");
  state::testing::LookupServer last(503, {});
  auto origin = [](const state::testing::LookupServer& s) { return s.url().adjusted(QUrl::RemovePath).toString(); };
  qputenv(state::kIpLookupOriginsVariable, (origin(first) + ",,,,,," + origin(last)).toUtf8());
  HostRun run;
  const auto installed = run.install();
  qunsetenv(state::kIpLookupOriginsVariable);
  ASSERT_TRUE(installed) << installed.error();
  state::ProviderContainer& container = *state::GlobalAppState::instance().container();

  // Not initialised: no check.
  pumpFor(std::chrono::milliseconds(600));
  EXPECT_EQ(first.requests + last.requests, 0);

  container.notifier(state::initProvider)->setState(true);
  ASSERT_TRUE(pumpUntil([&] { return container.read(state::networkDetectionProvider).ipInfo.has_value(); }));
  const auto info = *container.read(state::networkDetectionProvider).ipInfo;
  EXPECT_EQ(info.ip, "192.0.2.7");
  EXPECT_EQ(info.countryCode, "jp");
  EXPECT_TRUE(first.lastHead.startsWith("GET / HTTP/1.1")) << first.lastHead.constData();
  EXPECT_TRUE(first.lastHead.contains("User-Agent: Mozilla/5.0 "));
  EXPECT_LE(last.requests, 1) << "the last row's service at its own path";
  if (last.requests) {
    EXPECT_TRUE(last.lastHead.startsWith("GET /json HTTP/1.1")) << last.lastHead.constData();
  }
}

// The installed host hands the panel client the application's HTTP, clock and log: a guest call through the
// container's client reaches a stand-in panel; once the host is gone there is no client.
TEST(ShellHost, ThePanelClientTalksThroughTheHostsHttpClient) {
  tarvolen::testing::FakePanel panel;
  panel.route("GET", "/api/v1/guest/comm/config",
              tarvolen::testing::answerWith(200, tarvolen::testing::FakePanel::success(R"({"is_email_verify":1})")));
  account::ServiceConfig config = account::defaultServiceConfig();
  config.apiBaseUrl = panel.base();
  config.apiHosts = {panel.base()};
  account::publishServiceConfig(config);
  HostRun run;
  const auto installed = run.install();
  ASSERT_TRUE(installed) << installed.error();
  state::ProviderContainer& container = *state::GlobalAppState::instance().container();
  auto client = container.read(account::panelApiProvider);
  ASSERT_TRUE(client) << "the host handed over no HTTP client";
  EXPECT_EQ(client->hosts(), std::vector<std::string>{panel.base()});
  EXPECT_EQ(&client->httpClient().clock(), &state::appClock());

  std::optional<account::GuestConfig> guest;
  std::string failure;
  auto call = [](account::PanelApiClientPtr c, std::optional<account::GuestConfig>& out,
                 std::string& error) -> QCoro::Task<void> {
    try {
      out = co_await account::fetchGuestConfig(std::move(c));
    } catch (const std::exception& e) {
      error = e.what();
    }
  };
  auto task = call(client, guest, failure);
  ASSERT_TRUE(pumpUntil([&] { return guest || !failure.empty(); })) << "the guest call did not end";
  ASSERT_TRUE(guest) << failure;
  EXPECT_TRUE(guest->emailVerify);
  EXPECT_EQ(panel.count("GET", "/api/v1/guest/comm/config"), 1u);
  client.reset();

  run.host.reset();
  EXPECT_FALSE(container.read(account::panelApiProvider)) << "a client outlived the host's HTTP client";
  account::ServiceConfigHolder::instance().clear();
}

}  // namespace
}  // namespace tarvolen::shell
