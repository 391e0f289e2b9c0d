/*
 * Feeds one core listing and several small hand-built group lists through the functions that turn
 * proxies into displayed groups and then work out which proxy is in use. The listing is parsed,
 * joined with a sort type, delays and stored selections, and built into groups, which later tests
 * take as input. Group building and the chain-proxy lookup both treat the user exit as a pointer
 * to the node chosen in the node-hop group. Delay sorting follows nested groups to their final
 * member, so following must also end when groups select each other.
 */
#include "app/models/proxy_selection.h"

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"

namespace tarvolen::models {
namespace {

// A listing as the core reports it: chain-proxy groups, GLOBAL, a URLTest group with its own test URL, a hidden
// group, a group name without an entry and a proxy name in "all".
const char* kListing = R"({
  "proxies": {
    "GLOBAL": {"name": "GLOBAL", "type": "Selector", "now": "Proxy", "hidden": true,
               "all": ["Proxy", "Auto", "__DRAVO_USER_EXIT__", "HK"]},
    "Proxy": {"name": "Proxy", "type": "Selector", "now": "__DRAVO_USER_EXIT__", "icon": "p.png",
              "all": ["US", "KR", "JP", "__DRAVO_NODE_HOP__", "HK", "Gone", 7, "Auto"]},
    "Auto": {"name": "Auto", "type": "URLTest", "now": "JP", "testUrl": "http://t/auto", "all": ["HK", "JP"]},
    "Hidden": {"name": "Hidden", "type": "Fallback", "hidden": true, "all": ["US"]},
    "__DRAVO_USER_EXIT__": {"name": "__DRAVO_USER_EXIT__", "type": "Relay", "now": "", "all": []},
    "__DRAVO_NODE_HOP__": {"name": "__DRAVO_NODE_HOP__", "type": "Selector", "now": "HK", "all": ["HK", "JP"]},
    "HK": {"name": "HK", "type": "Shadowsocks"},
    "JP": {"name": "JP", "type": "Vmess"},
    "KR": {"name": "KR", "type": "Trojan"},
    "US": {"name": "US", "type": "Trojan"}
  },
  "all": ["Proxy", "__DRAVO_USER_EXIT__", "Auto", "Missing", "HK", "Hidden", "__DRAVO_NODE_HOP__", "GLOBAL"]
})";

// Delays are keyed by test URL first and proxy name second, so JP has 300 under the default URL
// and 50 under Auto's. The blanks around the default URL must be dropped before the lookup, or HK
// and JP would find no delay and the order expected by the delay test would not come out. KR has
// an entry without a value, which is not the same as the -1 of US.
ComputeGroupsState fixture(ProxiesSortType sort) {
  auto data = proxiesDataFromJson(json::parse(kListing));
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a good result.
  EXPECT_TRUE(data.has_value()) << data.error().text();
  return ComputeGroupsState{
      .proxiesData = *data,
      .sortType = sort,
      .delayMap = {{"http://d", {{"HK", 120}, {"US", -1}, {"JP", 300}, {"KR", std::nullopt}}},
                   {"http://t/auto", {{"JP", 50}}}},
      .selectedMap = {{"Proxy", "Auto"}},
      .defaultTestUrl = "  http://d ",
  };
}

// Keeps the order of the members, so a comparison with an expected list checks order as well as
// content.
std::vector<std::string> names(const List<Proxy>& members) {
  std::vector<std::string> out;
  for (const auto& m : members) out.push_back(m.name);
  return out;
}

std::vector<std::string> groupNames(const List<Group>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name);
  return out;
}

TEST(ProxySelection, ListingBecomesDisplayGroups) {
  // The stored selection for Proxy is Auto, yet its now must come out as HK below: building
  // resolves the selection the core reports and does not put the stored one in its place.
  auto groups = buildGroupsFromProxies(fixture(ProxiesSortType::none));
  ASSERT_TRUE(groups.has_value()) << groups.error().text();
  // Configuration order; reserved names, proxies and names without an entry are dropped.
  EXPECT_EQ(groupNames(*groups), (std::vector<std::string>{"Proxy", "Auto", "Hidden", "GLOBAL"}));
  const Group& proxy = (*groups)[0];
  EXPECT_EQ(proxy.now, "HK");  // the user-exit selection shows the node-hop group's selection
  EXPECT_EQ(proxy.type, GroupType::Selector);
  EXPECT_EQ(proxy.icon, "p.png");
  // Eight entries shrink to five: the node-hop name is reserved, "Gone" has no entry in the
  // listing and 7 is not a string. The others keep their listed order because the sort type is
  // none.
  EXPECT_EQ(names(proxy.all), (std::vector<std::string>{"US", "KR", "JP", "HK", "Auto"}));
  // A member that is itself a group carries that group's selection as its third value, here JP.
  EXPECT_EQ(proxy.all[4], (Proxy{"Auto", "URLTest", "JP"}));
  EXPECT_EQ((*groups)[1].testUrl, "http://t/auto");
  EXPECT_EQ((*groups)[3].hidden, true);
  EXPECT_EQ(names((*groups)[3].all), (std::vector<std::string>{"Proxy", "Auto", "HK"}));
  // Members are counted once per group and hidden groups count too, so HK adds three to the 11:
  // once each in Proxy, Auto and GLOBAL.
  EXPECT_EQ(totalMemberCount(*groups), 5 + 2 + 1 + 3);
  // The members are emptied to keep the expected text short. Values the listing did not give are
  // written as null, so an absent hidden stays distinct from false, and the Selector type is
  // written as "select".
  EXPECT_EQ(json::serialize(groupToJson(proxy.copyWith(&Group::all, List<Proxy>{}))),
            R"({"type":"select","all":[],"now":"HK","hidden":null,"testUrl":null,"icon":"p.png","name":"Proxy"})");

  // An empty listing gives no groups whatever "all" holds.
  ComputeGroupsState empty = fixture(ProxiesSortType::none).copyWith(&ComputeGroupsState::proxiesData,
                                                                        ProxiesData{{}, {"Proxy"}});
  EXPECT_TRUE(buildGroupsFromProxies(empty)->isEmpty());
  // A member entry the group form cannot read fails the computation.
  auto broken = json::parse(kListing);
  // Parsing the listing still succeeds without the type; the failure appears only when HK is read
  // as a member of a group.
  broken.at("proxies").at("HK").as_object().erase("type");
  auto bad = buildGroupsFromProxies(
      fixture(ProxiesSortType::none).copyWith(&ComputeGroupsState::proxiesData, *proxiesDataFromJson(broken)));
  ASSERT_FALSE(bad.has_value());
  // The index counts the members left after dropping, not the raw list: US, KR and JP are 0 to 2
  // and HK is 3, although HK stands at 4 in the listing behind the node-hop name. HK is a member
  // of other groups as well, but Proxy comes first in the configuration order.
  EXPECT_EQ(bad.error().path, "Proxy.all.[3].type");
}

TEST(ProxySelection, MembersSortByDelayThroughNestedGroups) {
  auto groups = buildGroupsFromProxies(fixture(ProxiesSortType::delay));
  ASSERT_TRUE(groups.has_value());
  // Auto follows to JP and is keyed by its own test URL (50); JP itself by the default URL (300); KR untested and
  // US failed come last.
  EXPECT_EQ(names((*groups)[0].all), (std::vector<std::string>{"Auto", "HK", "JP", "KR", "US"}));

  auto byName = buildGroupsFromProxies(fixture(ProxiesSortType::name));
  EXPECT_EQ(names((*byName)[3].all), (std::vector<std::string>{"Auto", "HK", "Proxy"}));

  const List<Group> plain = {Group{.all = {{"a", "ss"}, {"b", "ss"}, {"c", "ss"}, {"d", "ss"}}, .name = "G"}};
  const DelayMap delays = {{"u", {{"a", 120}, {"b", -1}, {"c", 0}, {"d", 80}}}};
  // The group has no test URL of its own, so its members are looked up under the "u" passed in.
  // Positive delays come first in rising order (80, 120), then 0, then the negative one.
  auto sorted = buildDisplayGroups("u", delays, plain, {}, ProxiesSortType::delay);
  EXPECT_EQ(names(sorted[0].all), (std::vector<std::string>{"d", "a", "c", "b"}));

  // Names compare by UTF-16 code units: a character above U+FFFF sorts before U+FF21 (a fullwidth letter).
  const List<Group> named = {Group{.all = {{"\xEF\xBC\xA1", "ss"}, {"\xF0\x9F\x87\xAD", "ss"}, {"Z", "ss"}}, .name = "N"}};
  // Plain byte order would swap the last two, since 0xEF is below 0xF0. In UTF-16 a character
  // above U+FFFF begins with a surrogate between 0xD800 and 0xDBFF, which is below 0xFF21.
  auto byUnits = buildDisplayGroups("", {}, named, {}, ProxiesSortType::name);
  EXPECT_EQ(names(byUnits[0].all), (std::vector<std::string>{"Z", "\xF0\x9F\x87\xAD", "\xEF\xBC\xA1"}));
}

TEST(ProxySelection, DelayKeyOrder) {
  struct Case {
    DelayState a, b;
    bool less;
  };
  // Positive delays rank before zero and zero before negative ones; within the negatives the
  // smaller comes first, so -5 precedes -1. The flag decides between equal delays, with true
  // first. Two identical keys must give false both ways, as a strict ordering requires.
  for (const Case& c : {Case{{80, false}, {120, false}, true}, Case{{120, false}, {0, false}, true},
                        Case{{0, false}, {-1, false}, true}, Case{{-5, false}, {-1, false}, true},
                        Case{{-1, false}, {1, false}, false}, Case{{50, true}, {50, false}, true},
                        Case{{50, false}, {50, true}, false}, Case{{50, true}, {50, true}, false}}) {
    EXPECT_EQ(delayStateLess(c.a, c.b), c.less) << c.a.toString() << " < " << c.b.toString();
  }
}

TEST(ProxySelection, EffectiveSelectionAndCurrentGroup) {
  struct Sel {
    GroupType type;
    std::optional<std::string> now;
    const char* stored;
    const char* expected;
  };
  // For URLTest and Fallback the group's own now wins and the stored name only fills in when now
  // is empty. For Selector it is the reverse: the stored name wins, and now is used when nothing
  // is stored. With neither, the result is an empty string, not an absent value.
  for (const Sel& s : {Sel{GroupType::URLTest, "", "X", "X"}, Sel{GroupType::Fallback, "N", "X", "N"},
                       Sel{GroupType::Selector, "N", "X", "X"}, Sel{GroupType::Selector, "N", "", "N"},
                       Sel{GroupType::Relay, std::nullopt, "", ""}}) {
    EXPECT_EQ(effectiveSelectedProxy(Group{.type = s.type, .now = s.now}, s.stored), s.expected);
  }

  auto groups = *buildGroupsFromProxies(fixture(ProxiesSortType::none));
  struct Cur {
    Mode mode;
    std::optional<std::string> name;
    std::optional<std::string> expected;
  };
  // In rule mode a requested group counts only if it is visible and not GLOBAL; otherwise the
  // first group that qualifies, here Proxy, takes its place. Global mode ignores the requested
  // name, and direct mode has no current group.
  for (const Cur& c : {Cur{Mode::rule, "Auto", "Auto"}, Cur{Mode::rule, "Hidden", "Proxy"},
                       Cur{Mode::rule, "GLOBAL", "Proxy"}, Cur{Mode::rule, std::nullopt, "Proxy"},
                       Cur{Mode::global, "Auto", "GLOBAL"}, Cur{Mode::direct, "Auto", std::nullopt}}) {
    auto g = selectCurrentGroup(groups, c.name, c.mode);
    EXPECT_EQ(g ? std::optional(g->name) : std::nullopt, c.expected) << enumText(c.mode) << c.name.value_or("-");
  }
  // Neither GLOBAL nor the node-hop group may serve as the fallback, so the result is empty and
  // not simply the first entry.
  const List<Group> onlyReserved = {Group{.name = "GLOBAL"}, Group{.name = std::string(kNodeHopGroup)}};
  EXPECT_EQ(selectCurrentGroup(onlyReserved, std::nullopt), std::nullopt);
}

TEST(ProxySelection, FollowingSelections) {
  auto groups = *buildGroupsFromProxies(fixture(ProxiesSortType::none));
  const Map<std::string, std::string> selected = {{"Proxy", "Auto"}};
  // The path is Proxy, then Auto from the stored selection, then JP from Auto's now. The test URL
  // comes from Auto, the group passed on the way, since JP has none.
  EXPECT_EQ(followSelectedProxy("Proxy", groups, selected), (SelectedProxyState{"JP", true, "http://t/auto"}));
  EXPECT_EQ(followSelectedProxy("KR", groups, selected), (SelectedProxyState{"KR", true, std::nullopt}));
  EXPECT_EQ(followSelectedProxy("", groups, selected), (SelectedProxyState{"", false, std::nullopt}));

  // Selections that form a cycle stop at the group met again.
  const List<Group> cycle = {Group{.all = {{"B", "Selector"}}, .now = "B", .testUrl = "ua", .name = "A"},
                             Group{.all = {{"A", "Selector"}}, .now = "A", .testUrl = "ub", .name = "B"}};
  // The walk goes A, B and back to A, where it stops. The URL reported is B's, the last group
  // passed before the repeat.
  EXPECT_EQ(followSelectedProxy("A", cycle, {}), (SelectedProxyState{"A", true, "ub"}));
  // Only the number of groups is checked: the point is that sorting, which follows the members
  // through the same cycle, comes to an end.
  auto sorted = buildDisplayGroups("", {{"ua", {{"A", 3}}}}, cycle, {}, ProxiesSortType::delay);
  EXPECT_EQ(sorted.size(), 2u);
}

TEST(ProxySelection, ChainProxyTarget) {
  const List<Group> groups = {
      Group{.all = {{"__DRAVO_USER_EXIT__", "Relay"}, {"US", "ss"}}, .now = "__DRAVO_USER_EXIT__", .name = "Proxy"},
      Group{.all = {{"HK", "ss"}}, .now = "HK", .name = "__DRAVO_NODE_HOP__"},
      Group{.all = {{"Proxy", "Selector"}}, .now = "Proxy", .hidden = true, .name = "GLOBAL"}};
  // The current group selects the user exit: the node is the node-hop group's selection.
  EXPECT_EQ(resolveChainProxyTarget(groups, Mode::rule, std::nullopt, {}), (ChainProxyTarget{"Proxy", "HK"}));
  // The stored JP wins over the group's own selection of the user exit. JP is not among the
  // members here, so a stored name is taken without looking it up in the list.
  EXPECT_EQ(resolveChainProxyTarget(groups, Mode::rule, std::nullopt, {{"Proxy", "JP"}}),
            (ChainProxyTarget{"Proxy", "JP"}));
  // GLOBAL selects the name of another group, and that name is returned as it is, not followed
  // down to HK.
  EXPECT_EQ(resolveChainProxyTarget(groups, Mode::global, std::nullopt, {}), (ChainProxyTarget{"GLOBAL", "Proxy"}));
  EXPECT_EQ(resolveChainProxyTarget(groups, Mode::direct, std::nullopt, {}), std::nullopt);
  // Without a node-hop selection the members are the fallback; reserved and own names never qualify.
  const List<Group> bare = {Group{.all = {{"__DRAVO_USER_EXIT__", "Relay"}, {"G", "Selector"}, {"N1", "ss"}},
                                  .now = "__DRAVO_USER_EXIT__", .name = "G"}};
  EXPECT_EQ(resolveChainProxyTarget(bare, Mode::rule, "G", {}), (ChainProxyTarget{"G", "N1"}));
  // With neither a selection nor members there is no node to name, so no target is given.
  EXPECT_EQ(resolveChainProxyTarget({Group{.name = "G"}}, Mode::rule, "G", {}), std::nullopt);

  ChainProxyProps exit{.enabled = true, .server = " 10.0.0.1 ", .port = 1080};
  Profile profile{.id = 1, .currentGroupName = "Proxy", .selectedMap = {{"Proxy", "US"}}};
  // The profile supplies both the group name and the stored selection, so US replaces the HK that
  // the groups alone give in the next check.
  EXPECT_EQ(resolveActiveChainProxyTarget(exit, profile, groups, Mode::rule), (ChainProxyTarget{"Proxy", "US"}));
  EXPECT_EQ(resolveActiveChainProxyTarget(exit, std::nullopt, groups, Mode::rule), (ChainProxyTarget{"Proxy", "HK"}));
  // Each variant spoils one condition: the proxy must be enabled, have a server that is not blank
  // after trimming, and a port from 1 to 65535. One failed condition is enough to give no target,
  // even though group and node could be found.
  for (const ChainProxyProps& off : {exit.copyWith(&ChainProxyProps::enabled, false),
                                     exit.copyWith(&ChainProxyProps::server, std::string("  ")),
                                     exit.copyWith(&ChainProxyProps::port, std::int64_t{0}),
                                     exit.copyWith(&ChainProxyProps::port, std::int64_t{65536})}) {
    EXPECT_EQ(resolveActiveChainProxyTarget(off, profile, groups, Mode::rule), std::nullopt) << off.toString();
  }
}

}  // namespace
}  // namespace tarvolen::models
