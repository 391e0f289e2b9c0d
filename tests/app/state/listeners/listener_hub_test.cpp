/*
 * Changes provider state in a real container and checks which actions the ListenerHub takes in
 * answer, and at what virtual time. The hub, the debouncer, the logger and the fake actions share
 * one VirtualClock, so a delay passes only when a test advances it, and the recorded stamps can be
 * compared exactly. Other tests put the launch-at-login and hot key listeners on the same
 * container or call the quick-action functions directly. Where a result arrives through the event
 * loop instead, the test waits with waitUntil. The last test needs no container: it checks how
 * reachability and medium map to a connection kind.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "app/state/listeners/connectivity.h"
#include "app/state/listeners/listener_hub.h"
#include "app/state/listeners/quick_actions.h"
#include "app/state/listeners/tray_and_hotkeys.h"
#include "app/state/providers/core_access.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "tests/app/state/listeners/recording_hot_keys.h"
#include "tests/app/state/providers/fake_core.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

// The set-up action and the core, answering canned results; calls are stamped with the virtual time.
class FakeActions final : public ListenerActions {
 public:
  explicit FakeActions(VirtualClock& clock) : clock_(clock) {}
  bool isConnectionStarted() const override { return started; }
  QCoro::Task<bool> stopListener() override {
    stops.push_back(clock_.elapsed());
    co_return true;
  }
  // A set startFailure wins over startSucceeds. The two stand for different outcomes: a plain
  // false is a refusal, which the hub tries again, while an error ends the transition after one
  // attempt.
  QCoro::Task<std::expected<bool, std::string>> startListener() override {
    starts.push_back(clock_.elapsed());
    if (startFailure) co_return std::unexpected(*startFailure);
    co_return startSucceeds;
  }
  // Keeps the flag and not just a count, so a test can tell a live update (false) from one that
  // needs a restart (true).
  void updateRunningCore(bool needsRestart) override { updates.push_back(needsRestart); }
  void cancelAutoReconnect() override { ++reconnectCancels; }
  void scheduleSavePreferences() override { ++saves; }
  void applyCurrentProfile() override { applies.push_back(clock_.elapsed()); }
  void runIpCheck() override { ipChecks.push_back(clock_.elapsed()); }

  // Connected by default, because the hub ignores network changes when this is false.
  bool started = true;
  bool startSucceeds = true;
  std::optional<std::string> startFailure;
  std::vector<std::chrono::milliseconds> stops, starts;
  std::vector<bool> updates;
  std::vector<std::chrono::milliseconds> ipChecks, applies;
  int reconnectCancels = 0, saves = 0;

 private:
  // Held by reference, so the clock must outlive this object; the fixture declares its clock first
  // for that reason.
  VirtualClock& clock_;
};

class ListenerHubTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    models::Config config;
    // "cafe" is the one excluded network; any other name, or no name, counts as having left it.
    config.excludeSSIDs = models::List<std::string>{"cafe"};
    container_ = &startup(config);
    // A run time that holds a value means running, even when the value is 0; std::nullopt means
    // stopped.
    container_->notifier(runTimeProvider)->setState(std::optional<std::int64_t>(0));
    logger_.setConsole([this](const QString& l) { lines_.push_back(l.toStdString()); });
    hub_ = std::make_unique<ListenerHub>(*container_, actions_, debouncer_, clock_, logger_);
  }
  void TearDown() override {
    // The hub was given the container by reference, so it has to go before the base fixture tears
    // down.
    hub_.reset();
    StateTest::TearDown();
  }
  void joinNetwork(std::optional<std::string> ssid) { container_->notifier(currentSSIDProvider)->setState(ssid); }
  // Matches the start of a line after its "[APP] " tag, so a caller may leave off the variable end
  // of a message, such as the failure text.
  int count(const std::string& prefix) const {
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.starts_with("[APP] " + prefix); }));
  }

  // Declaration order matters here: the debouncer, the logger and the actions all take this clock,
  // and members are destroyed in reverse order.
  VirtualClock clock_;
  KeyedDebouncer debouncer_{clock_};
  AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  FakeActions actions_{clock_};
  ProviderContainer* container_ = nullptr;
  std::unique_ptr<ListenerHub> hub_;
};

TEST_F(ListenerHubTest, ExcludedNetworkStopsTheListenersAfterTheDebounce) {
  // Read beforehand because only the difference counts: the stop must raise the IP check number by
  // exactly one.
  const auto checks = container_->read(checkIpNumProvider);
  joinNetwork("cafe");
  // One millisecond short of the 600 ms debounce, so the two steps pin the delay from both sides.
  clock_.advance(599ms);
  EXPECT_TRUE(actions_.stops.empty());
  clock_.advance(1ms);
  EXPECT_EQ(actions_.stops, std::vector{600ms});
  EXPECT_TRUE(actions_.starts.empty());
  EXPECT_EQ(container_->read(checkIpNumProvider), checks + 1);
}

TEST_F(ListenerHubTest, LeavingAgainEarlyRunsOnlyTheRestartWithRetries) {
  // Each start is refused with false, which uses up the retries. Leaving at 300 ms replaces the
  // pending stop, so the first start comes at 300 + 600 = 900 ms and the next two follow 400 ms
  // apart, at 1300 and 1700 ms. The failure is logged once, after the third.
  actions_.startSucceeds = false;
  joinNetwork("cafe");
  clock_.advance(300ms);
  joinNetwork(std::nullopt);
  clock_.advance(5s);
  EXPECT_TRUE(actions_.stops.empty());
  EXPECT_EQ(actions_.starts, (std::vector{900ms, 1300ms, 1700ms}));
  EXPECT_EQ(count("On-demand VPN restart failed"), 1);
}

TEST_F(ListenerHubTest, ARaisedFailureEndsTheTransitionAndIsLoggedByTheNext) {
  actions_.startFailure = "pipe closed";
  joinNetwork("cafe");
  clock_.advance(1s);
  // Joined at 1 s, so the start runs at 1.6 s and fails with the error. Nothing is retried in the
  // remaining time, and nothing is logged yet: the error stays with the ended transition.
  joinNetwork("office");
  clock_.advance(5s);
  EXPECT_EQ(actions_.starts.size(), 1u);
  EXPECT_EQ(count("On-demand VPN restart failed"), 0);
  EXPECT_EQ(count("Previous on-demand transition failed: "), 0);
  // The next transition is what brings the stored error into the log. Its own stop still runs, the
  // second after the one at 600 ms, so an earlier failure does not block later transitions.
  joinNetwork("cafe");
  clock_.advance(1s);
  EXPECT_EQ(count("Previous on-demand transition failed: pipe closed"), 1);
  EXPECT_EQ(actions_.stops.size(), 2u);
}

TEST_F(ListenerHubTest, NothingHappensWhileNotConnected) {
  actions_.started = false;
  joinNetwork("cafe");
  clock_.advance(2s);
  EXPECT_TRUE(actions_.stops.empty());
  // Still 0 after a time well past the debounce, so the change did not even count as a transition.
  EXPECT_EQ(hub_->generation(), 0u);
}

TEST_F(ListenerHubTest, SettingsChangesSaveAndStopCancelsTheReconnect) {
  container_->notifier(overrideDnsProvider)->setState(true);
  EXPECT_EQ(actions_.saves, 1);
  container_->notifier(runTimeProvider)->setState(std::nullopt);
  EXPECT_EQ(actions_.reconnectCancels, 1);
}

TEST_F(ListenerHubTest, LiveUpdateSkipsTunOnlyChangesAndMarksModeChangesWithAChainProxy) {
  // Reads the whole configuration, changes a copy and sets it back, so each call is a single
  // provider change.
  auto patch = [&](auto change) {
    auto p = container_->read(patchVexloConfigProvider);
    change(p);
    container_->notifier(patchVexloConfigProvider)->setState(p);
  };
  patch([](models::PatchVexloConfig& p) { p.tun.enable = !p.tun.enable; });
  EXPECT_TRUE(actions_.updates.empty());
  patch([](models::PatchVexloConfig& p) { p.mode = models::Mode::global; });
  // Without a chain proxy a mode change is applied live, hence false.
  EXPECT_EQ(actions_.updates, std::vector<bool>{false});

  // Turning on the chain proxy adds no entry to updates by itself; the final list holds only the
  // two mode changes. With the proxy enabled, the second of them asks for a restart.
  auto net = container_->read(networkSettingProvider);
  net.chainProxy.enabled = true;
  net.chainProxy.server = "127.0.0.1";
  net.chainProxy.port = 1080;
  container_->notifier(networkSettingProvider)->setState(net);
  patch([](models::PatchVexloConfig& p) { p.mode = models::Mode::rule; });
  EXPECT_EQ(actions_.updates, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace tarvolen::state

namespace tarvolen::state {
namespace {

TEST_F(ListenerHubTest, IpChecksRunDebouncedOnlyOnceInitialisedWithTheDetectionCard) {
  auto bump = [&] { container_->notifier(checkIpNumProvider)->updateStateIfChanged([](std::int64_t n) { return n + 1; }); };
  bump();
  clock_.advance(1s);
  EXPECT_TRUE(actions_.ipChecks.empty());  // not initialised yet
  // Initialising does not make up for the bump that was ignored before it; only bumps from here on
  // count.
  container_->notifier(initProvider)->setState(true);
  bump();
  clock_.advance(100ms);
  // The second bump restarts the 300 ms debounce. The bumps fall at 1000 and 1100 ms, so the
  // single check runs at 1100 + 300 = 1400 ms.
  bump();
  clock_.advance(299ms);
  EXPECT_TRUE(actions_.ipChecks.empty());
  clock_.advance(1ms);
  ASSERT_EQ(actions_.ipChecks.size(), 1u);
  EXPECT_EQ(actions_.ipChecks[0], 1400ms);
}

TEST_F(ListenerHubTest, LaunchAtLoginFollowsTheSettingAfterTheDebounce) {
  std::vector<bool> applied;
  AutoLaunchListener listener(*container_, debouncer_, [&](bool on) { applied.push_back(on); });
  auto setAutoLaunch = [&](bool on) {
    container_->notifier(appSettingProvider)->updateStateIfChanged([on](const models::AppSettingProps& a) {
      return a.copyWith([on](models::AppSettingProps& n) { n.autoLaunch = on; });
    });
  };
  setAutoLaunch(true);
  clock_.advance(300ms);
  // Off and on again at 300 ms restarts the 600 ms debounce. Only the last value is applied, at
  // 900 ms, and the off in between never reaches the callback.
  setAutoLaunch(false);
  setAutoLaunch(true);
  clock_.advance(599ms);
  EXPECT_TRUE(applied.empty());
  clock_.advance(1ms);
  EXPECT_EQ(applied, std::vector<bool>{true});
}

TEST_F(ListenerHubTest, QuickActionsChangeTheModeAndRememberTheTunSwitch) {
  auto mode = [&] { return container_->read(patchVexloConfigProvider).mode; };
  using models::Mode;
  std::vector<Mode> cycled;
  // Three steps make a full round, which ends on rule; the switch to global further down depends
  // on starting there.
  for (int i = 0; i < 3; ++i) {
    cycleOutboundMode(*container_);
    cycled.push_back(mode());
  }
  EXPECT_EQ(cycled, (std::vector<Mode>{Mode::global, Mode::direct, Mode::rule}));

  // Only the tray's change to global also makes "GLOBAL" the current group.
  auto sub = container_->listen<ProfileList>(profilesProvider, [](const auto&, const auto&) {});
  models::Profile p;
  p.id = 3;
  p.label = "Home";
  container_->notifier(profilesProvider)->putProfile(p);
  container_->notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(3));
  // The current profile turns up asynchronously. The assertion also guards the code below, which
  // dereferences the optional.
  ASSERT_TRUE(testing::waitUntil([&] { return container_->read(currentProfileProvider).has_value(); }));
  // Goes from rule to global, and the group name stays unset; the explicit change below sets the
  // same mode and does fill it in.
  cycleOutboundMode(*container_);
  EXPECT_EQ(container_->read(currentProfileProvider)->currentGroupName, std::nullopt);
  changeOutboundMode(*container_, Mode::global);
  EXPECT_EQ(mode(), Mode::global);
  ASSERT_TRUE(testing::waitUntil([&] {
    return container_->read(currentProfileProvider)->currentGroupName == std::optional<std::string>("GLOBAL");
  }));

  auto tun = [&] { return container_->read(patchVexloConfigProvider).tun.enable; };
  auto patch = container_->read(patchVexloConfigProvider);
  patch.tun.enable = true;
  container_->notifier(patchVexloConfigProvider)->setState(patch);
  // On disconnect the TUN switch is stored in tunEnabledOnConnect and then turned off, so the
  // connect below can bring it back.
  restoreTunOnConnect(*container_, false);
  EXPECT_FALSE(tun());
  EXPECT_EQ(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(true));
  restoreTunOnConnect(*container_, true);  // systemProxy is on by default
  EXPECT_TRUE(tun());

  std::vector<bool> asked;
  // Asks for the opposite of the current state: false while a run time is set, true once it is
  // cleared.
  toggleStart(*container_, [&](bool run) { asked.push_back(run); });
  container_->notifier(runTimeProvider)->setState(std::nullopt);
  toggleStart(*container_, [&](bool run) { asked.push_back(run); });
  EXPECT_EQ(asked, (std::vector<bool>{false, true}));
}

TEST_F(ListenerHubTest, AProfileSwitchReappliesAfterTheNextFrameOnceInitialised) {
  auto select = [&](std::optional<std::int64_t> id) { container_->notifier(currentProfileIdProvider)->setState(id); };
  select(7);
  clock_.advance(1s);
  EXPECT_TRUE(actions_.applies.empty());  // not initialised yet

  container_->notifier(initProvider)->setState(true);
  // Fills the delays and the requests first, so that emptying them on the switch can be seen.
  models::DelayMap delays{{"http://t", models::Map<std::string, std::optional<std::int64_t>>{{"a", 12}}}};
  container_->notifier(delayDataSourceProvider)->setState(delays);
  models::TrackerInfo seen;
  seen.id = "c1";
  container_->notifier(requestsProvider)->setState(container_->read(requestsProvider).added(seen));
  auto keep = container_->listen<ChainDelayToken>(chainDelaySessionProvider, [](const auto&, const auto&) {});
  const auto session = container_->read(chainDelaySessionProvider);
  // Two reads must give the same session while it is listened to; otherwise the inequality checked
  // after the switch would prove nothing.
  ASSERT_TRUE(container_->read(chainDelaySessionProvider) == session);
  select(8);
  EXPECT_TRUE(actions_.applies.empty());
  EXPECT_FALSE(container_->read(requestsProvider).isEmpty());
  // Advancing by zero runs what is already due. The switch only schedules its work, so the
  // requests are still there before this line, and the apply is stamped with the unchanged 1000
  // ms.
  clock_.advance(0ms);
  EXPECT_EQ(actions_.applies, std::vector{1000ms});
  EXPECT_TRUE(container_->read(delayDataSourceProvider).isEmpty());
  EXPECT_TRUE(container_->read(requestsProvider).isEmpty());
  // The list is emptied but keeps its limit of 500.
  EXPECT_EQ(container_->read(requestsProvider).maxLength(), 500);
  EXPECT_FALSE(container_->read(chainDelaySessionProvider) == session);
  // The same id again is no switch.
  select(8);
  clock_.advance(1s);
  EXPECT_EQ(actions_.applies.size(), 1u);
}

TEST_F(ListenerHubTest, AGroupRefreshAsksTheCoreOnceAfterTheDebounce) {
  testing::FakeCore core(clock_);
  // The core is a local object behind a process-wide pointer, so the pointer must be cleared
  // before the test ends.
  setStateCoreApi(&core);
  container_->notifier(initProvider)->setState(true);
  // The proxies page opens, then a re-sort is asked for twice within the debounce.
  container_->notifier(currentPageLabelProvider)->setState(models::PageLabel::proxies);
  clock_.advance(200ms);
  container_->notifier(sortNumProvider)->updateStateIfChanged([](std::int64_t n) { return n + 1; });
  // The re-sort at 200 ms restarts the 600 ms debounce that the page change began, so both lead to
  // one call at 800 ms.
  clock_.advance(599ms);
  EXPECT_TRUE(core.calledAt.empty());
  clock_.advance(1ms);
  EXPECT_EQ(core.calledAt, std::vector{800ms});
  clock_.advance(2s);
  EXPECT_EQ(core.calledAt.size(), 1u);
  // The canned listing has no groups, so the refresh retries on the app clock: let it end before the core goes.
  EXPECT_TRUE(testing::waitUntil([&] { return core.calledAt.size() == 3; }));
  // Lets work still queued after the third call finish before the core is taken away.
  testing::drainEvents();
  setStateCoreApi(nullptr);
}

TEST_F(ListenerHubTest, HotkeysRegisterAtOnceAndAgainWhenTheListChanges) {
  models::HotKeyAction start;
  start.action = models::HotAction::start;
  start.key = 65;
  start.modifiers = models::Set<models::KeyboardModifier>{models::KeyboardModifier::control};
  // Same key but no modifier, which is enough to keep it from being registered.
  models::HotKeyAction bare = start;
  bare.action = models::HotAction::mode;
  bare.modifiers = {};
  container_->notifier(hotKeyActionsProvider)->setState(models::List<models::HotKeyAction>{start, bare});

  // The service and the list are declared before the listener, which refers to both and so must be
  // destroyed first.
  testing::RecordingHotKeys service;
  std::vector<models::HotAction> ran;
  HotKeyListener listener(*container_, service, [&](models::HotAction a) { ran.push_back(a); });
  EXPECT_EQ(service.clears, 1);
  EXPECT_EQ(service.registered, std::vector{models::HotAction::start});  // no modifier: not registered
  // Runs the stored callback in place of a real key press.
  service.keyDown[0]();
  EXPECT_EQ(ran, std::vector{models::HotAction::start});

  models::HotKeyAction tun = start;
  tun.action = models::HotAction::tun;
  container_->notifier(hotKeyActionsProvider)->setState(models::List<models::HotKeyAction>{start, tun});
  EXPECT_EQ(service.clears, 2);
  EXPECT_EQ(service.registered, (std::vector{models::HotAction::start, models::HotAction::tun}));
  // A clear does not empty ids, so entries 0 and 1 are both the start action's, from the first and
  // the second registration: registering again uses a new identifier.
  EXPECT_NE(service.ids[0], service.ids[1]);
  // An equal list is no change.
  container_->notifier(hotKeyActionsProvider)->setState(models::List<models::HotKeyAction>{start, tun});
  EXPECT_EQ(service.clears, 2);
}

TEST(Connectivity, KindsFollowReachabilityAndMedium) {
  using R = QNetworkInformation::Reachability;
  using M = QNetworkInformation::TransportMedium;
  struct Case {
    R reachability;
    M medium;
    ConnectionKind kind;
  };
  // Being disconnected wins over the medium, local reachability is enough to count as connected,
  // and an unknown medium becomes other.
  for (const Case& c : {Case{R::Online, M::WiFi, ConnectionKind::wifi}, Case{R::Local, M::Ethernet, ConnectionKind::ethernet},
                        Case{R::Online, M::Cellular, ConnectionKind::mobile},
                        Case{R::Online, M::Unknown, ConnectionKind::other},
                        Case{R::Disconnected, M::WiFi, ConnectionKind::none}})
    EXPECT_EQ(connectionKindsOf(c.reachability, c.medium), std::vector<ConnectionKind>{c.kind});
}

}  // namespace
}  // namespace tarvolen::state
