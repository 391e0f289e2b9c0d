/*
 * Checks the providers that summarise whether the app is running and what the proxy, the tray and
 * the core update should see. Each test starts a container, changes source state such as the run
 * time, network name, config or current profile, and then reads the derived values. Several tests
 * also count listener calls or re-evaluations, because a derived provider must stay quiet when
 * nothing it exposes has changed. Tests that count through the fixture call listenAll() before
 * making the changes.
 */
#include <optional>
#include <string>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/models/proxy_selection.h"
#include "app/state/container/provider_property.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::Group;
using models::List;

// Holds the subscriptions and one counter for each of the three composite states. GoogleTest
// builds a new fixture for each test, so the counters start at zero.
class RunStateTest : public testing::StateTest {
 protected:
  // Listened to, as the application's listeners keep them.
  void listenAll(ProviderContainer& c) {
    // The empty callbacks are there to keep these two providers listened to. Their re-evaluations
    // are counted with timesMade() instead.
    subs_.push_back(c.listen<bool>(isStartProvider, [](const bool&, const bool&) {}));
    subs_.push_back(c.listen<bool>(activeConnectionProvider, [](const bool&, const bool&) {}));
    subs_.push_back(c.listen<models::ProxyState>(proxyStateProvider, [this](const auto&, const auto&) { ++proxyChanges; }));
    subs_.push_back(c.listen<models::TrayState>(trayStateProvider, [this](const auto&, const auto&) { ++trayChanges; }));
    subs_.push_back(
        c.listen<models::UpdateParams>(updateParamsProvider, [this](const auto&, const auto&) { ++updateChanges; }));
  }
  void TearDown() override {
    // The callbacks capture this fixture, so they are dropped before the base class takes its
    // state down.
    subs_.clear();
    StateTest::TearDown();
  }
  std::vector<Subscription> subs_;
  int proxyChanges = 0, trayChanges = 0, updateChanges = 0;
};

// The started flag and the active connection are separate. On an excluded network the app remains
// started but its connection is suspended.
TEST_F(RunStateTest, SuspendedOnAnExcludedNetworkWhileRunning) {
  models::Config config;
  config.excludeSSIDs = List<std::string>{"cafe"};
  auto& c = startup(config);
  listenAll(c);
  // Not connected: never active, whatever the network.
  c.notifier(currentSSIDProvider)->setState(std::optional<std::string>("cafe"));
  EXPECT_FALSE(c.read(activeConnectionProvider));
  // A run time of 0 already counts as started: what matters is that the optional holds a value,
  // not how large it is.
  c.notifier(runTimeProvider)->setState(std::optional<std::int64_t>(0));
  EXPECT_TRUE(c.read(isStartProvider));
  EXPECT_TRUE(c.read(suspendProvider));
  EXPECT_FALSE(c.read(activeConnectionProvider));
  // The proxy state follows the active connection and goes off during suspension, while the tray
  // follows the started flag and stays on.
  EXPECT_FALSE(c.read(proxyStateProvider).isStart);
  EXPECT_TRUE(c.read(trayStateProvider).isStart);
  c.notifier(currentSSIDProvider)->setState(std::optional<std::string>("office"));
  EXPECT_TRUE(c.read(activeConnectionProvider));
  EXPECT_TRUE(c.read(proxyStateProvider).isStart);
  // With no network name there is nothing to match against the excluded list, so suspension does
  // not apply.
  c.notifier(currentSSIDProvider)->setState(std::optional<std::string>());
  EXPECT_FALSE(c.read(suspendProvider));
}

TEST_F(RunStateTest, ARunTimeTickAloneReEvaluatesNothing) {
  auto& c = startup();
  listenAll(c);
  // The move from stopped to started happens before the counts are taken, so what follows measures
  // ticks alone.
  c.notifier(runTimeProvider)->setState(std::optional<std::int64_t>(1));
  const auto isStartRuns = c.timesMade(isStartProvider);
  const auto activeRuns = c.timesMade(activeConnectionProvider);
  const auto trayRuns = c.timesMade(trayStateProvider);
  const int trays = trayChanges;
  // Eight ticks, 2 to 9. The started flag is true throughout, so neither it nor the providers
  // built on it may run again.
  for (std::int64_t t = 2; t < 10; ++t) c.notifier(runTimeProvider)->setState(std::optional<std::int64_t>(t));
  EXPECT_EQ(c.timesMade(isStartProvider), isStartRuns);
  EXPECT_EQ(c.timesMade(activeConnectionProvider), activeRuns);
  EXPECT_EQ(c.timesMade(trayStateProvider), trayRuns);
  EXPECT_EQ(trayChanges, trays);
}

TEST_F(RunStateTest, AMixedPortChangeReachesProxyTrayAndUpdateStatesTogether) {
  auto& c = startup();
  listenAll(c);
  c.notifier(patchVexloConfigProvider)->updateStateIfChanged([](models::PatchVexloConfig p) {
    return p.copyWith(&models::PatchVexloConfig::mixedPort, std::int64_t{7999});
  });
  // One write gives exactly one call for each state, although all three depend on the same config.
  EXPECT_EQ(proxyChanges, 1);
  EXPECT_EQ(trayChanges, 1);
  EXPECT_EQ(updateChanges, 1);
  EXPECT_EQ(c.read(proxyStateProvider).port, 7999);
  EXPECT_EQ(c.read(trayStateProvider).port, 7999);
  EXPECT_EQ(c.read(updateParamsProvider).mixedPort, 7999);
  // A field none of them reads changes none of them.
  c.notifier(patchVexloConfigProvider)->updateStateIfChanged([](models::PatchVexloConfig p) {
    return p.copyWith(&models::PatchVexloConfig::socksPort, std::int64_t{1081});
  });
  // The total is still 3, one for each state from the port change, so the SOCKS port added
  // nothing.
  EXPECT_EQ(proxyChanges + trayChanges + updateChanges, 3);
}

// The TUN settings sent to the core are not a plain copy of the stored ones. The enable flag
// carries over, but the stored MTU of 1400 reads 0, the stored route is gone, and automatic
// routing is on.
TEST_F(RunStateTest, UpdateParamsCarryTheRunTimeTun) {
  models::Config config;
  config.patchVexloConfig.tun.device = "";
  config.patchVexloConfig.tun.enable = true;
  config.patchVexloConfig.tun.mtu = 1400;
  config.patchVexloConfig.tun.routeAddress = List<std::string>{"10.0.0.0/8"};
  auto& c = startup(config);
  const auto tun = c.read(updateParamsProvider).tun;
  EXPECT_TRUE(tun.enable);
  EXPECT_EQ(tun.device, "tarvolen");
  EXPECT_TRUE(tun.autoRoute);
  EXPECT_EQ(tun.mtu, 0);
  EXPECT_TRUE(tun.routeAddress.isEmpty());
  EXPECT_FALSE(tun.autoDetectInterface);
  EXPECT_FALSE(tun.strictRoute);
  EXPECT_EQ(tun.stack, models::TunStack::gvisor);
}

// Groups made here share the same two members, so two groups with equal name and hidden flag
// differ only in `now`.
Group group(std::string name, std::optional<bool> hidden, std::string now = "x") {
  Group g;
  g.name = std::move(name);
  g.hidden = hidden;
  g.now = now;
  g.all = List<models::Proxy>{models::Proxy{"x", "Shadowsocks", std::nullopt}, models::Proxy{"y", "Vmess", "z"}};
  return g;
}

TEST_F(RunStateTest, ProfilesGroupsAndSelectionsOfTheCurrentProfile) {
  auto& c = startup();
  models::Profile p;
  p.id = 4;
  p.label = "P";
  p.selectedMap = models::Map<std::string, std::string>{{"Proxy", "x"}};
  c.notifier(profilesProvider)->setProfilesState(ProfileList{p});
  // A current profile id that no profile has: no current profile, no selections.
  c.notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(9));
  EXPECT_FALSE(c.read(currentProfileProvider).has_value());
  EXPECT_TRUE(c.read(selectedMapProvider).isEmpty());
  c.notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(4));
  EXPECT_EQ(c.read(currentProfileProvider)->label, "P");
  EXPECT_EQ(c.read(selectedMapProvider).size(), 1u);
  EXPECT_EQ(*c.read(profileProvider(4)), p);
  // The family also accepts a missing id and answers with no profile.
  EXPECT_FALSE(c.read(profileProvider(std::nullopt)).has_value());

  // Groups shown by mode; a change of current selections alone is not announced.
  c.notifier(groupsProvider)->setState(List<Group>{group("GLOBAL", false), group("Proxy", false), group("Auto", true)});
  // Reads the provider afresh on each call, so the same lambda serves after every mode change.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& g : c.read(currentGroupsStateProvider).value) out.push_back(g.name);
    return out;
  };
  // Rule-mode filtering applies here without the mode being set: GLOBAL is left out and Auto is
  // hidden.
  EXPECT_EQ(names(), (std::vector<std::string>{"Proxy"}));
  int groupChanges = 0;
  auto sub = c.listen<models::GroupsState>(currentGroupsStateProvider,
                                           [&](const auto&, const auto&) { ++groupChanges; });
  // Each group's `now` goes from x to y while names, flags and members stay equal, so the listener
  // must not run.
  c.notifier(groupsProvider)->setState(List<Group>{group("GLOBAL", false, "y"), group("Proxy", false, "y"), group("Auto", true, "y")});
  EXPECT_EQ(groupChanges, 0);
  c.notifier(patchVexloConfigProvider)->updateStateIfChanged([](models::PatchVexloConfig q) {
    return q.copyWith(&models::PatchVexloConfig::mode, models::Mode::global);
  });
  // Global mode brings back GLOBAL and the hidden Auto in list order. Direct mode, further down,
  // empties the list without the groups being touched.
  EXPECT_EQ(names(), (std::vector<std::string>{"GLOBAL", "Proxy", "Auto"}));
  c.notifier(patchVexloConfigProvider)->updateStateIfChanged([](models::PatchVexloConfig q) {
    return q.copyWith(&models::PatchVexloConfig::mode, models::Mode::direct);
  });
  EXPECT_TRUE(names().empty());
}

TEST_F(RunStateTest, HotKeyActionsCheckIpAndDashboard) {
  models::Config config;
  config.hotKeyActions = List<models::HotKeyAction>{models::HotKeyAction{models::HotAction::view, 86, {}}};
  auto& c = startup(config);
  EXPECT_EQ(c.read(getHotKeyActionProvider(models::HotAction::view)).key, 86);
  // An action with no stored hot key still yields an entry, carrying the requested action but no
  // key or modifiers, so callers have no null to handle.
  const auto none = c.read(getHotKeyActionProvider(models::HotAction::tun));
  EXPECT_EQ(none.action, models::HotAction::tun);
  EXPECT_FALSE(none.key.has_value());
  EXPECT_TRUE(none.modifiers.isEmpty());

  c.notifier(viewSizeProvider)->setState(models::ViewSize{1000, 600});
  c.notifier(sideWidthProvider)->setState(200.0);
  // The content width is the view width less the side bar: 1000 - 200 = 800.
  EXPECT_EQ(c.read(dashboardStateProvider).contentWidth, 800);
  const bool detection = std::get<2>(c.read(checkIpProvider));
  const auto widgets = models::defaultDashboardWidgets();
  // The expected flag is worked out from the default widgets, so the test still holds if that
  // default list changes.
  EXPECT_EQ(detection, std::find(widgets.begin(), widgets.end(), models::DashboardWidget::networkDetection) != widgets.end());
  c.notifier(initProvider)->setState(true);
  c.notifier(checkIpNumProvider)->incrementCounterState();
  // The tuple holds the init flag, the counter after one increment from 0, and the detection flag,
  // which neither change affects.
  EXPECT_EQ(c.read(checkIpProvider), (CheckIpState{true, 1, detection}));
}

TEST_F(RunStateTest, PropertyNotifiesOncePerAnnouncedChange) {
  auto& c = startup();
  ProviderProperty running(c, ProviderOf<bool>(isStartProvider),
                           std::function<QVariant(const bool&)>([](const bool& b) { return QVariant(b); }));
  // The spy is attached before the app starts, so the step from stopped to started is its first
  // signal.
  QSignalSpy spy(&running, &ProviderProperty::valueChanged);
  auto runTime = c.notifier(runTimeProvider);
  runTime->setState(std::optional<std::int64_t>(0));
  for (std::int64_t t = 1; t < 5; ++t) runTime->setState(std::optional<std::int64_t>(t));
  // Starting at 0 signals once; the ticks 1 to 4 leave the bool true and add nothing. Clearing the
  // run time gives the second signal.
  EXPECT_EQ(spy.count(), 1);
  EXPECT_TRUE(running.value().toBool());
  runTime->setState(std::optional<std::int64_t>());
  EXPECT_EQ(spy.count(), 2);
  EXPECT_FALSE(running.value().toBool());
}

}  // namespace
}  // namespace tarvolen::state
