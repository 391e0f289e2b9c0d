// A settings change as the running application handles it: the settings listener's delayed save into a real
// preference file (read back with jq), the launch-at-login listener, the traffic poll's only-proxied flag, and a
// new mixed port from the ports dialog reaching the core in one live update; the core is the scripted one and
// time the virtual clock.
#include <QProcess>

#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/settings/ports/ports_dialog_state.h"
#include "app/state/listeners/listener_actions.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/logger/app_logger.h"
#include "app/state/preferences/preferences_service.h"
#include "app/state/preferences/store_action.h"
#include "app/state/qml/notifiers.h"
#include "app/state/qml/state_scope.h"
#include "platform/secret/secret.h"
#include "tests/app/core_link/actions/connect_test_support.h"
#include "tests/app/state/listeners/fake_native_proxy.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

// `jq -r <filter> <file>`, trimmed.
std::string jq(const QString& file, const std::string& filter) {
  // A missing file, a filter error or a timeout gives the marker text instead of a test failure,
  // so a caller polling through waitUntil simply sees a mismatch and tries again until the save
  // has landed.
  QProcess p;
  p.start(QStringLiteral("jq"), {QStringLiteral("-r"), QString::fromStdString(filter), file});
  if (!p.waitForFinished(30000) || p.exitCode() != 0) return "<jq failed>";
  return p.readAllStandardOutput().trimmed().toStdString();
}

// The listeners' side of the application: the delayed save and the core's live update.
class AppSide final : public ListenerActions {
 public:
  // Neither pointer is owned. Both stay null until SetUp fills them in, and a listener call that
  // arrives earlier does nothing.
  StoreAction* store = nullptr;
  TunSwitchActions* tun = nullptr;
  bool isConnectionStarted() const override { return false; }
  QCoro::Task<bool> stopListener() override { co_return true; }
  QCoro::Task<std::expected<bool, std::string>> startListener() override { co_return true; }
  void updateRunningCore(bool needsRestart) override {
    // The restart flag is passed on unchanged; TunSwitchActions decides when and how the core gets
    // its update.
    if (tun) tun->scheduleCoreConfigUpdate(needsRestart);
  }
  void cancelAutoReconnect() override {}
  void scheduleSavePreferences() override {
    if (store) store->scheduleSavePreferences();
  }
  void applyCurrentProfile() override {}
  void runIpCheck() override {}
};

// Fixture that joins real listeners, a real preference file and the scripted core on one virtual
// clock. A test changes a provider through set() or a dialog, advances clock_ past the 600 ms
// debounce, and then looks at the file, at the core's requests or at launchCalls_.
class SettingsFollowUpTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    startup();
    connectAndInit();
    addCurrentProfile();
    qml::setStateContainer(container_.get());
    core_.set("updateConfig", text(""));
    protector_ = std::move(*secret::OpenUserProtector(std::filesystem::path(home_.toStdString()) / "key"));
    prefs_ = std::make_unique<PreferencesService>(home_, *protector_, AppLogger::instance(), clock_);
    // The store reads the config through this callback when it saves, so a save after several
    // changes picks up their final values. The second callback counts a save on entry and again
    // after the file work, so writes_ minus finished_ is the number still in flight.
    store_ = std::make_unique<StoreAction>(
        [this] { return container_->read(configProvider); },
        [this](models::Config config) -> QCoro::Task<StoreAction::SaveResult> {
          ++writes_;
          auto saved = co_await prefs_->saveConfigToPreferences(config);
          ++finished_;
          co_return saved;
        },
        debouncer_, clock_);
    applier_ = std::make_unique<NativeProxyApplier>(
        native_.start(), native_.stop(),
        [this](bool s) { container_->notifier(realSystemProxyEnableProvider)->setState(s); });
    proxy_ = std::make_unique<SystemProxyActions>(*container_, *applier_, clock_, AppLogger::instance(),
                                                  SystemProxyActions::RequestTun{}, SystemProxyActions::RefreshTun{});
    tun_ = std::make_unique<TunSwitchActions>(*container_, AppLogger::instance(), TunSwitchActions::Hooks{});
    connectTunSwitch(*tun_, *proxy_, *container_);
    // side_ gets its targets before the hub is built on it, so a listener that fires from then on
    // finds both the store and the TUN switch.
    side_.store = store_.get();
    side_.tun = tun_.get();
    hub_ = std::make_unique<ListenerHub>(*container_, side_, debouncer_, clock_, AppLogger::instance());
    // Launch at login has its own listener outside the hub. Its callback only records the value,
    // so no test touches the real login items.
    launch_ = std::make_unique<AutoLaunchListener>(*container_, debouncer_,
                                                   [this](bool on) { launchCalls_.push_back(on); });
    drainEvents();
  }
  void TearDown() override {
    // Listeners go first so that nothing schedules new work. The 2 s step then brings a save still
    // inside its 600 ms delay due, and the wait below lets it finish while store_ and prefs_
    // exist.
    launch_.reset();
    hub_.reset();
    // A save still on the store's worker finishes before the store goes.
    clock_.advance(2s);
    EXPECT_TRUE(waitUntil([&] { return finished_ == writes_; }));
    tun_.reset();
    proxy_.reset();
    // Timers still pending on the virtual clock come due here, while the applier and the container
    // they may reach are alive.
    clock_.advance(48h);
    drainEvents();
    applier_.reset();
    store_.reset();
    prefs_.reset();
    // setStateContainer was given a raw pointer, so it is cleared before the base class tears its
    // own state down.
    qml::setStateContainer(nullptr);
    ConnectTest::TearDown();
  }
  // Goes through the same notifier entry point that QML uses. The result says that the setting was
  // accepted, not that it changed: setting an equal value also returns true.
  bool set(const char* field, bool value) {
    return qml::Notifiers::instance().updateSetting(QStringLiteral("appSettingProvider"), QString::fromLatin1(field),
                                                    value);
  }
  QString file() const { return prefs_->getPreferencesFilePath(); }
  std::string storedApp(const std::string& field) {
    // The preference file keeps the config as a JSON string inside JSON, hence fromjson before the
    // field is reached. Booleans come back as the texts "true" and "false".
    return jq(file(), ".config | fromjson | .appSettingProps." + field);
  }

  std::unique_ptr<secret::Protector> protector_;
  std::unique_ptr<PreferencesService> prefs_;
  std::unique_ptr<StoreAction> store_;
  int writes_ = 0;
  int finished_ = 0;
  FakeNativeProxy native_{clock_};
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyActions> proxy_;
  std::unique_ptr<TunSwitchActions> tun_;
  AppSide side_;
  std::unique_ptr<ListenerHub> hub_;
  std::unique_ptr<AutoLaunchListener> launch_;
  std::vector<bool> launchCalls_;
};

TEST_F(SettingsFollowUpTest, TwoFlipsWithinTheDebounceAreOneVerifiedWriteWithTheFinalValues) {
  ASSERT_TRUE(set("autoRun", true));
  // Timeline: the first change at 0 ms would be saved at 600 ms, but the second at 300 ms moves
  // the save to 900 ms. The checks sit at 899 ms, with no write yet, and at 900 ms.
  clock_.advance(300ms);
  ASSERT_TRUE(set("silentLaunch", true));
  clock_.advance(599ms);
  drainEvents();
  EXPECT_EQ(writes_, 0) << "the second change restarted the delay";
  clock_.advance(1ms);
  // writes_ rises before the file is written, so the count alone is not enough; the condition also
  // waits for the new value to be readable on disk.
  ASSERT_TRUE(waitUntil([&] { return writes_ == 1 && storedApp("silentLaunch") == "true"; }));
  EXPECT_EQ(storedApp("autoRun"), "true");
  EXPECT_EQ(storedApp("autoLaunch"), "false");
  EXPECT_EQ(jq(file(), ".config == .[\"config.lastGood\"]"), "true") << "the write was verified";
  // Five more seconds cover many debounce periods, which shows that the save does not trigger
  // another one.
  clock_.advance(5s);
  drainEvents();
  EXPECT_EQ(writes_, 1);
  // An equal value stores nothing, so nothing is saved.
  ASSERT_TRUE(set("autoRun", true));
  clock_.advance(1s);
  drainEvents();
  EXPECT_EQ(writes_, 1);
}

TEST_F(SettingsFollowUpTest, LaunchAtLoginFollowsOnlyTheSettledValue) {
  ASSERT_TRUE(set("autoLaunch", true));
  // Off at 200 ms restarts the delay, so the value settles at 800 ms. It is then the same as at
  // the start, and the callback is not called.
  clock_.advance(200ms);
  ASSERT_TRUE(set("autoLaunch", false));
  clock_.advance(2s);
  drainEvents();
  EXPECT_TRUE(launchCalls_.empty()) << "on and off within 600 ms leaves launch at login alone";
  ASSERT_TRUE(set("autoLaunch", true));
  clock_.advance(599ms);
  drainEvents();
  EXPECT_TRUE(launchCalls_.empty());
  clock_.advance(1ms);
  drainEvents();
  EXPECT_EQ(launchCalls_, std::vector<bool>{true});
}

TEST_F(SettingsFollowUpTest, TheTrafficPollFollowsTheOnlyStatisticsProxySwitch) {
  auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
  run(start);
  ASSERT_GE(core_.count("getTrafficSnapshot"), 1u);
  // The poll's data field carries the switch itself: true for proxied traffic only, which is the
  // value before this test changes it.
  EXPECT_EQ(core_.lastRequest("getTrafficSnapshot").at("data"), json::value(true));
  ASSERT_TRUE(set("onlyStatisticsProxy", false));
  // The count is taken after the switch, so only a later poll can end the wait below, and
  // lastRequest is then sure to carry the new flag.
  const std::size_t polls = core_.count("getTrafficSnapshot");
  clock_.advance(1s);
  ASSERT_TRUE(waitUntil([&] { return core_.count("getTrafficSnapshot") > polls; }));
  EXPECT_EQ(core_.lastRequest("getTrafficSnapshot").at("data"), json::value(false));
  auto stop = notifier(setupActionProvider)->updateRunStatus(false);
  run(stop);
}

TEST_F(SettingsFollowUpTest, ANewMixedPortReachesTheCoreInOneUpdateAndTheFile) {
  // Counted before the edit because the setup may already have sent updates; the checks below
  // compare against this base.
  const std::size_t updates = core_.count("updateConfig");
  settings::PortsDialogState dialog(*container_);
  // Row 0 of the dialog is the mixed port. Submitting changes the provider at once, while the core
  // and the file wait for the debounce.
  dialog.edit(0, QStringLiteral("7990"));
  ASSERT_TRUE(dialog.submitPorts());
  EXPECT_EQ(container_->read(patchVexloConfigProvider).mixedPort, 7990);
  clock_.advance(599ms);
  drainEvents();
  EXPECT_EQ(core_.count("updateConfig"), updates);
  clock_.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == updates + 1; }));
  // The request carries the config as a JSON text in its data field, so it is parsed a second time
  // before the port can be compared.
  const json::value sent = json::parse(std::string(core_.lastRequest("updateConfig").at("data").as_string()));
  EXPECT_EQ(sent.at("mixed-port"), json::value(7990));
  ASSERT_TRUE(waitUntil([&] { return jq(file(), ".config | fromjson | .patchVexloConfig.\"mixed-port\"") == "7990"; }));
  // A second update, for instance one caused by the save, would show up within these five seconds.
  clock_.advance(5s);
  drainEvents();
  EXPECT_EQ(core_.count("updateConfig"), updates + 1);
}

}  // namespace
}  // namespace tarvolen::state::testing
