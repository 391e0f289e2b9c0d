/*
 * Checks what the proxies page shows and stores, using a provider container built for each fixture
 * test. Tests write the inputs (groups, outbound mode, search query, current profile, settings)
 * through notifiers, then read the derived providers, so each result reflects the state set just
 * before. The later fixture adds a hand-driven frame source, because the tab upkeep writes the
 * chosen group back to the profile after a frame rather than at once. One test, on the delay map,
 * calls a plain function and needs no container.
 */
#include <functional>
#include <memory>
#include <vector>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/families.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_tab_upkeep.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/manual_frames.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::DelayMap;
using models::Group;
using models::GroupType;
using models::List;
using models::Mode;
using models::Proxy;

// `hidden` has three states, and the difference matters: rule mode shows a group with an explicit
// false, but neither true nor nullopt.
Group group(std::string name, std::vector<Proxy> members, std::optional<bool> hidden = false,
            GroupType type = GroupType::Selector, std::optional<std::string> now = std::nullopt) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.all = List<Proxy>(std::move(members));
  g.hidden = hidden;
  g.now = std::move(now);
  return g;
}
// A node may carry the name of a group. That is how the tests nest one group inside another.
Proxy node(std::string name, std::string type = "Shadowsocks") { return Proxy{std::move(name), std::move(type), {}}; }

std::vector<std::string> names(const List<Group>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name);
  return out;
}

class ProxiesViewTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    startup();
  }
  // Profile writes finish before the database goes (a write still on its way would leak its task).
  void TearDown() override {
    // Each round awaits a no-op database job and then runs the pending events. It repeats because
    // handling an event may itself start another write.
    for (int round = 0; round < 4; ++round) {
      QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      testing::drainEvents();
    }
    StateTest::TearDown();
  }
  ProviderContainer& c() { return *container_; }
  // Copies the config with one field replaced, so settings made earlier in a test survive a mode
  // change.
  void mode(Mode m) {
    auto n = c().notifier(patchVexloConfigProvider);
    n->setState(n->state().copyWith(&models::PatchVexloConfig::mode, m));
  }
  void groups(std::vector<Group> g) { c().notifier(groupsProvider)->setState(List<Group>(std::move(g))); }
  // Puts profile 1 in the list before making it current, so the id already resolves when
  // dependants see it. `selected` maps a group name to the member chosen in it.
  void currentProfile(std::optional<std::string> currentGroup, models::Map<std::string, std::string> selected = {}) {
    models::Profile p;
    p.id = 1;
    p.label = "P";
    p.currentGroupName = std::move(currentGroup);
    p.selectedMap = std::move(selected);
    c().notifier(profilesProvider)->putProfile(p);
    c().notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(1));
  }
};

TEST_F(ProxiesViewTest, GroupsShownByModeAndQuery) {
  // One group for each visibility rule: the GLOBAL group, a visible one, a hidden one and one
  // whose hidden flag is unset.
  groups({group("GLOBAL", {node("hk-1")}), group("Proxy", {node("hk-1"), node("US-2")}, false),
          group("Auto", {node("us-3")}, true), group("Odd", {node("x")}, std::nullopt)});
  mode(Mode::direct);
  c().notifier(queryProvider(models::QueryTag::proxies))->setState("");
  // Direct mode shows no groups, whatever the query is.
  EXPECT_TRUE(c().read(currentGroupsStateProvider).value.isEmpty());
  EXPECT_TRUE(c().read(proxiesListStateProvider).groups.isEmpty());
  c().notifier(queryProvider(models::QueryTag::proxies))->setState("hk");
  EXPECT_TRUE(c().read(proxiesTabStateProvider).groups.isEmpty());

  mode(Mode::rule);
  c().notifier(queryProvider(models::QueryTag::proxies))->setState("");
  // Rule mode drops three of the four: GLOBAL, the hidden Auto, and Odd, whose unset flag does not
  // count as visible.
  EXPECT_EQ(names(c().read(proxiesListStateProvider).groups), (std::vector<std::string>{"Proxy"}));
  // Global mode ignores the hidden flag and keeps the order in which the groups were set.
  mode(Mode::global);
  EXPECT_EQ(names(c().read(proxiesListStateProvider).groups),
            (std::vector<std::string>{"GLOBAL", "Proxy", "Auto", "Odd"}));

  // An upper-case query matches lower-case names; a group only whose name matches is dropped.
  c().notifier(queryProvider(models::QueryTag::proxies))->setState("US");
  // The mode is still global, so the hidden Auto can appear. Members are filtered too: Proxy holds
  // hk-1 and US-2 and keeps just US-2, while GLOBAL and Odd have no match left and go.
  const auto filtered = c().read(proxiesListStateProvider).groups;
  ASSERT_EQ(names(filtered), (std::vector<std::string>{"Proxy", "Auto"}));
  EXPECT_EQ(filtered[0].all.size(), 1u);
  EXPECT_EQ(filtered[0].all[0].name, "US-2");
  c().notifier(queryProvider(models::QueryTag::proxies))->setState("prox");
  EXPECT_TRUE(c().read(proxiesListStateProvider).groups.isEmpty());
}

// Group states are compared without the selected member. Moving `now` from a to b must not wake
// listeners, while swapping member b for c must.
TEST_F(ProxiesViewTest, SelectionChangeAloneIsSilent) {
  mode(Mode::rule);
  groups({group("Proxy", {node("a"), node("b")}, false, GroupType::Selector, "a")});
  int changes = 0;
  auto sub = c().listen<models::GroupsState>(currentGroupsStateProvider, [&](const auto&, const auto&) { ++changes; });
  groups({group("Proxy", {node("a"), node("b")}, false, GroupType::Selector, "b")});
  EXPECT_EQ(changes, 0);
  // `now` stays "b" here, so the single change counted comes from the member list.
  groups({group("Proxy", {node("a"), node("c")}, false, GroupType::Selector, "b")});
  EXPECT_EQ(changes, 1);
}

TEST_F(ProxiesViewTest, SelectionsFollowNestedGroupsAndDelays) {
  mode(Mode::rule);
  // Proxy selects Auto through the profile, and Auto in turn has n2 as its current node. The chain
  // to follow is therefore Proxy, Auto, n2.
  Group inner = group("Auto", {node("n1"), node("n2")}, true, GroupType::URLTest, "n2");
  // The spaces are deliberate: the delay map below is keyed by the trimmed URL, so the lookup for
  // 42 works only if the URL is trimmed first.
  inner.testUrl = " https://inner.test/ ";
  groups({group("Proxy", {node("Auto", "URLTest"), node("n1")}, false), inner});
  currentProfile(std::nullopt, {{"Proxy", "Auto"}});
  EXPECT_EQ(c().read(proxyNameProvider("Proxy")), std::optional<std::string>("Auto"));
  // This provider stops at the first level and gives the nested group's name. The real selection
  // below goes on to the node.
  EXPECT_EQ(c().read(selectedProxyNameProvider("Proxy")), std::optional<std::string>("Auto"));
  EXPECT_EQ(c().read(selectedProxyNameProvider("None")), std::nullopt);
  const auto s = c().read(realSelectedProxyStateProvider("Proxy"));
  EXPECT_EQ(s.proxyName, "n2");
  EXPECT_TRUE(s.group);
  // A name that belongs to a group gets its final node in brackets. A name with no such group, or
  // a plain node, shows its type alone.
  EXPECT_EQ(c().read(proxyDescProvider(node("Proxy", "Selector"))), "Selector(n2)");
  EXPECT_EQ(c().read(proxyDescProvider(node("Gone", "Selector"))), "Selector");
  EXPECT_EQ(c().read(proxyDescProvider(node("n1"))), "Shadowsocks");

  // The delay shown for the nested group is the final node's, under the innermost group's test URL.
  c().notifier(delayDataSourceProvider)
      ->setState(DelayMap{{"https://inner.test/", {{"n2", 42}}}, {"https://app.test/", {{"n1", 7}}}});
  auto app = c().notifier(appSettingProvider);
  app->setState(app->state().copyWith(&models::AppSettingProps::testUrl, std::string("  https://app.test/ ")));
  // Proxy resolves to n2 and to Auto's URL, giving 42. For n1 the blank URL falls back to the
  // app's trimmed one, giving 7. No delay is stored for n9, so the result is nullopt, not zero.
  EXPECT_EQ(c().read(delayProvider(DelayKey{"Proxy", std::nullopt})), std::optional<std::int64_t>(42));
  EXPECT_EQ(c().read(delayProvider(DelayKey{"n1", std::string(" ")})), std::optional<std::int64_t>(7));
  EXPECT_EQ(c().read(delayProvider(DelayKey{"n9", std::nullopt})), std::nullopt);
  EXPECT_EQ(c().read(realTestUrlProvider(std::string("  "))), "https://app.test/");
  // With both the given URL and the app setting blank, the result is an empty string.
  app->setState(app->state().copyWith(&models::AppSettingProps::testUrl, std::string(" ")));
  EXPECT_EQ(c().read(realTestUrlProvider(std::nullopt)), "");
}

// The plain delay of the named node is removed under every URL and its chain delays are merged in.
// With no chain delay, n disappears instead of keeping 120; with 300 under "u", that replaces it;
// a chain URL absent from the plain map is added after the existing ones.
TEST(ActiveDelayMap, ChainNodeShowsItsChainDelay) {
  const DelayMap plain{{"u", {{"n", 120}, {"m", 80}}}};
  struct Case {
    DelayMap chain;
    DelayMap expected;
  };
  for (const Case& k : {Case{DelayMap{}, DelayMap{{"u", {{"m", 80}}}}},
                        Case{DelayMap{{"u", {{"n", 300}}}}, DelayMap{{"u", {{"m", 80}, {"n", 300}}}}},
                        Case{DelayMap{{"v", {{"n", 50}}}}, DelayMap{{"u", {{"m", 80}}}, {"v", {{"n", 50}}}}}}) {
    const auto got = activeDelayMap(plain, k.chain, "n");
    EXPECT_EQ(got, k.expected) << got.entries().size();
    // Order of the entries is kept, not only the content.
    ASSERT_EQ(got.size(), k.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got.entries()[i].first, k.expected.entries()[i].first);
  }
}

TEST_F(ProxiesViewTest, SelectedChainProxyLabel) {
  auto net = c().notifier(networkSettingProvider);
  auto entry = [](std::string name, std::string host) {
    models::ChainProxyProfile p;
    p.id = "a";
    p.name = std::move(name);
    p.proxy.server = std::move(host);
    p.proxy.port = 1080;
    return p;
  };
  struct Case {
    models::ChainProxyProfile profile;
    std::string label;
  };
  // A blank name falls back to host and port, with an IPv6 host in brackets. A name with visible
  // characters is used as stored, spaces included.
  for (const Case& k : {Case{entry("", "::1"), "[::1]:1080"}, Case{entry(" ", "10.0.0.2"), "10.0.0.2:1080"},
                        Case{entry(" Home ", "::1"), " Home "}}) {
    auto props = net->state();
    props.chainProxyProfiles = List<models::ChainProxyProfile>{k.profile};
    props.selectedChainProxyId = "a";
    net->setState(props);
    EXPECT_EQ(c().read(selectedChainProxyNameProvider), k.label);
  }
  // The profile list still holds "a", so an id without a match gives an empty label rather than
  // the first profile.
  auto props = net->state();
  props.selectedChainProxyId = "other";
  net->setState(props);
  EXPECT_EQ(c().read(selectedChainProxyNameProvider), "");
}

// Replaces the view platform with one whose frames run when the test calls drawFrame(), so the
// state before and after a frame can be checked separately.
class ProxiesTabUpkeepTest : public ProxiesViewTest {
 protected:
  void SetUp() override {
    ProxiesViewTest::SetUp();
    frames = std::make_shared<testing::ManualFrames>();
    frames->brightness = models::Brightness::light;
    setViewPlatform(frames);
    mode(Mode::rule);
  }
  void TearDown() override {
    // The manual frames stay installed until the base teardown has finished, and are then cleared
    // so that the next test does not inherit them.
    ProxiesViewTest::TearDown();
    setViewPlatform(nullptr);
  }
  // Reads the name saved in the profile, not the tab controller. A current profile must be set
  // first, since the optional is dereferenced unchecked.
  std::optional<std::string> storedGroup() { return c().read(currentProfileProvider)->currentGroupName; }
  std::shared_ptr<testing::ManualFrames> frames;
};

TEST_F(ProxiesTabUpkeepTest, StoresTheFoundTabAfterTheFrame) {
  groups({group("A", {node("a")}), group("B", {node("b")})});
  currentProfile("B");
  ProxiesTabUpkeep upkeep(c());
  ASSERT_NE(upkeep.controller(), nullptr);
  EXPECT_EQ(upkeep.controller()->index(), 1);
  // Even a tab found by its stored name queues one write for the next frame.
  EXPECT_EQ(frames->pending.size(), 1u);

  // A change of the current name alone rebuilds nothing.
  c().notifier(proxiesActionProvider)->setCurrentGroupName("A");
  EXPECT_EQ(upkeep.controllersMade(), 1);
  // The queued write carries B, the tab found when the controller was made, so it replaces the A
  // set in between.
  frames->drawFrame();
  EXPECT_EQ(storedGroup(), std::optional<std::string>("B"));

  // New names: the current one is absent, so the first tab is selected and stored after the frame.
  groups({group("C", {node("c")}), group("D", {node("d")})});
  EXPECT_EQ(upkeep.controllersMade(), 2);
  EXPECT_EQ(upkeep.controller()->index(), 0);
  EXPECT_EQ(storedGroup(), std::optional<std::string>("B"));
  frames->drawFrame();
  EXPECT_EQ(storedGroup(), std::optional<std::string>("C"));

  // The user picks a tab.
  upkeep.controller()->animateTo(1);
  frames->drawFrame();
  EXPECT_EQ(storedGroup(), std::optional<std::string>("D"));

  // Without groups there is no controller, and the stored name is left alone, so D is still there
  // if the groups come back.
  groups({});
  EXPECT_EQ(upkeep.controller(), nullptr);
  frames->drawFrame();
  EXPECT_EQ(storedGroup(), std::optional<std::string>("D"));
}

}  // namespace
}  // namespace tarvolen::state
