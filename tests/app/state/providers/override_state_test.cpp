/*
 * Checks the providers behind a profile's override editor: which names may be chosen, whether
 * chosen names are valid, which rules apply, and how scripts and the set-up state are loaded.
 * Configurations and scripts come from replaceable global loaders, groups and rules from the test
 * database. Tests that need a loader install it before startup(), then listen to a provider so
 * that it stays alive, and poll until its asynchronous sources have arrived. The last test runs
 * the real assembly loaders over a scripted core.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/profiles/loaders/assembly_loaders.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::List;
using models::ProxyGroup;
using models::VexloConfig;
using testing::waitUntil;

std::vector<std::string> items(const models::Set<std::string>& s) { return s.items(); }

// Builds a group whose `proxies` and `use` lists may be absent. An absent list differs from an
// empty one, and the validity cases below use groups that lack one or both.
ProxyGroup storedGroup(std::int64_t id, std::string name, std::optional<List<std::string>> proxies = std::nullopt,
                       std::optional<List<std::string>> use = std::nullopt) {
  ProxyGroup g;
  g.id = id;
  g.name = std::move(name);
  g.proxies = std::move(proxies);
  g.use = std::move(use);
  return g;
}

class OverrideStateTest : public testing::StateTest {
 protected:
  // The subscriptions belong to the container, so they are dropped before the base class tears it
  // down. The loaders are global and are reset afterwards, so the next test starts without them.
  void TearDown() override {
    subs_.clear();
    StateTest::TearDown();
    setVexloConfigLoader(nullptr);
    setScriptLoader(nullptr);
    setSetupStateLoader(nullptr);
  }
  // Keeps the editor state made and waits for both of its sources.
  models::CustomOverwriteDate editorState(std::int64_t profileId) {
    auto& c = *container_;
    subs_.push_back(c.listen<models::CustomOverwriteDate>(customOverwriteDateProvider(profileId),
                                                          [](const auto&, const auto&) {}));
    // The configuration only has to finish, with data or with an error, while the stored groups
    // must have data. That way the helper also serves the test in which no configuration can be
    // loaded.
    EXPECT_TRUE(waitUntil([&]() -> bool {
      return !c.read(vexloConfigProvider(profileId)).isLoading() && c.read(proxyGroupsProvider(profileId)).hasData();
    }));
    return c.read(customOverwriteDateProvider(profileId));
  }
  // ASSERT_TRUE leaves only this helper, not the calling test, which goes on after a failed insert
  // with the failure recorded.
  void storeGroup(std::int64_t profileId, const ProxyGroup& g) {
    auto r = QCoro::waitFor(db().proxyGroupsDao().insertProxyGroupRow(profileId, std::nullopt, g));
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<Subscription> subs_;
};

// No loader is installed, so loading ends in an error. The editor must still work then: the two
// built-in targets remain on offer and every other list is empty.
TEST_F(OverrideStateTest, FailedConfigurationWithoutStoredGroups) {
  auto& c = startup();
  const auto d = editorState(1);
  EXPECT_EQ(c.read(vexloConfigProvider(1)).errorText(), "not supported yet");
  EXPECT_EQ(items(d.ruleTargets), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE(d.proxies.isEmpty() && d.proxyGroups.isEmpty() && d.proxyProviders.isEmpty() && d.subRules.isEmpty());
  // Without a configuration only the built-in names are valid. A missing name is invalid too, not
  // treated as "nothing to check".
  for (auto [name, valid] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"DIRECT", true}, {"REJECT", true}, {"Proxy", false}, {std::nullopt, false}})
    EXPECT_EQ(c.read(customOverwriteTargetIsValidProvider(TargetKey{1, name})), valid);
  ASSERT_TRUE(waitUntil([&] { return !c.read(scriptProvider(std::optional<std::int64_t>(3))).isLoading(); }));
  EXPECT_EQ(c.read(scriptProvider(std::optional<std::int64_t>(3))).errorText(), "not supported yet");
  // A profile id that does not exist reads as the standard type, not as an error.
  EXPECT_EQ(c.read(overwriteTypeProvider(std::optional<std::int64_t>(42))), models::OverwriteType::standard);
}

TEST_F(OverrideStateTest, ChoicesFromConfigurationAndStoredGroups) {
  setVexloConfigLoader([](std::int64_t) -> QCoro::Task<VexloConfig> {
    VexloConfig cfg;
    // Names overlap on purpose: US is both a proxy and a group in this configuration, and HK, a
    // proxy here, is also the name of a stored group below.
    cfg.proxies = List<models::Proxy>{models::Proxy{"HK", "Shadowsocks", {}}, models::Proxy{"US", "Trojan", {}}};
    cfg.proxyGroups = List<ProxyGroup>{storedGroup(0, "Auto"), storedGroup(0, "US")};
    cfg.proxyProviders = List<std::string>{"sub-a"};
    cfg.subRules = List<std::string>{"inner"};
    co_return cfg;
  });
  auto& c = startup();
  storeGroup(1, storedGroup(11, "HK"));
  storeGroup(1, storedGroup(12, "Mine"));
  const auto d = editorState(1);
  // The insert and the provider's update are separate steps, so the test waits until both stored
  // groups have shown up.
  ASSERT_TRUE(waitUntil([&] { return c.read(customOverwriteDateProvider(1)).proxyGroups.size() == 2; }));
  const auto now = c.read(customOverwriteDateProvider(1));
  // The order is built-ins, configured proxies, stored groups, configured groups. A repeated name
  // keeps its first place: HK and US come in as proxies, so the groups of the same name add
  // nothing, and just Mine and Auto follow.
  EXPECT_EQ(items(now.ruleTargets), (std::vector<std::string>{"DIRECT", "REJECT", "HK", "US", "Mine", "Auto"}));
  EXPECT_EQ(items(now.proxyProviders), (std::vector<std::string>{"sub-a"}));
  EXPECT_EQ(items(now.subRules), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(now.proxyGroups[0].name, "HK");  // the stored groups, not the configuration's

  struct Case {
    ProxyGroup group;
    bool valid;
  };
  // Each name in both lists has to be known, and an absent list counts as valid. The third group
  // fails although its proxy HK exists, because its provider "sub-gone" does not.
  for (const Case& k : {Case{storedGroup(1, "g", List<std::string>{"DIRECT", "Auto"}), true},
                        Case{storedGroup(2, "g"), true},
                        Case{storedGroup(3, "g", List<std::string>{"HK"}, List<std::string>{"sub-gone"}), false},
                        Case{storedGroup(4, "g", List<std::string>{"Nowhere"}), false},
                        Case{storedGroup(5, "g", std::nullopt, List<std::string>{"sub-a"}), true}}) {
    EXPECT_EQ(c.read(customOverwriteGroupIsValidProvider(GroupKey{1, k.group})), k.valid) << k.group.toString();
  }
  // One unknown name makes the whole list invalid, and an empty list is valid.
  const List<std::string> known{"sub-a"}, unknown{"sub-a", "x"}, empty{};
  EXPECT_TRUE(c.read(customOverwriteUseIsValidProvider(NamesKey{1, known})));
  EXPECT_FALSE(c.read(customOverwriteUseIsValidProvider(NamesKey{1, unknown})));
  EXPECT_TRUE(c.read(customOverwriteProxiesIsValidProvider(NamesKey{1, empty})));
  EXPECT_TRUE(c.read(customOverwriteProxyProviderIsValidProvider(TargetKey{1, std::string("sub-a")})));

  // The count follows the database.
  subs_.push_back(c.listen<AsyncValue<std::int64_t>>(proxyGroupsCountProvider(1), [](const auto&, const auto&) {}));
  ASSERT_TRUE(waitUntil([&] { return c.read(proxyGroupsCountProvider(1)).hasData(); }));
  EXPECT_EQ(*c.read(proxyGroupsCountProvider(1)).valueOrNull(), 2);
  storeGroup(1, storedGroup(13, "Third"));
  // Reading through the pointer needs data to be present, which the wait before the first count
  // has ensured.
  ASSERT_TRUE(waitUntil([&] { return *c.read(proxyGroupsCountProvider(1)).valueOrNull() == 3; }));
}

TEST_F(OverrideStateTest, AddedRulesPerProfile) {
  auto& c = startup();
  models::Rule r1, r2;
  r1.id = 1;
  r1.content = "a.test";
  r1.ruleTarget = "DIRECT";
  r2.id = 2;
  r2.content = "b.test";
  r2.ruleTarget = "REJECT";
  auto& rules = db().rulesDao();
  // r1 is linked without a profile, so it applies everywhere. Profile 7 then gets a link that
  // disables it and a rule of its own. That leaves rule 2 for profile 7, while profile 8, which
  // has no links, sees rule 1.
  ASSERT_TRUE(QCoro::waitFor(rules.upsertRuleWithLink(r1)));
  ASSERT_TRUE(QCoro::waitFor(rules.upsertRuleWithLink(r1, 7, models::RuleScene::disabled)));
  ASSERT_TRUE(QCoro::waitFor(rules.upsertAddedRule(7, r2)));
  auto ids = [&](std::int64_t profile) {
    subs_.push_back(c.listen<AsyncValue<List<models::Rule>>>(addedRulesStreamProvider(profile),
                                                             [](const auto&, const auto&) {}));
    EXPECT_TRUE(waitUntil([&] { return c.read(addedRulesStreamProvider(profile)).hasData(); }));
    std::vector<std::int64_t> out;
    // The value is kept in a local because valueOrNull() points into it. Looping straight over a
    // temporary would leave that pointer dangling.
    const auto value = c.read(addedRulesStreamProvider(profile));
    for (const auto& r : *value.valueOrNull()) out.push_back(r.id);
    return out;
  };
  EXPECT_EQ(ids(7), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(8), (std::vector<std::int64_t>{1}));

  // Held data is taken as it is; without data the loader runs.
  const auto held = c.read(addedRulesStreamProvider(7));
  bool loaderRan = false;
  auto loader = [&]() -> QCoro::Task<List<models::Rule>> {
    loaderRan = true;
    co_return List<models::Rule>{r1};
  };
  // The flag proves which path was taken: the held list of profile 7 is returned without a call,
  // and only the loading value makes the loader run.
  EXPECT_EQ(QCoro::waitFor(rulesValueOrLoad(held, loader)).size(), 1u);
  EXPECT_FALSE(loaderRan);
  EXPECT_EQ(QCoro::waitFor(rulesValueOrLoad(AsyncValue<List<models::Rule>>::loading(), loader))[0].id, 1);
  EXPECT_TRUE(loaderRan);
}

TEST_F(OverrideStateTest, ScriptLoaderFindsById) {
  setScriptLoader(loadScriptById);
  auto& c = startup();
  models::Script s;
  s.id = 5;
  s.label = "tweak";
  // Scripts are written through the store's own batch.
  database::Batch batch;
  // syncScripts only adds to the batch; the rows are written when the batch is committed.
  db().scriptsDao().syncScripts(batch, {s});
  ASSERT_TRUE(QCoro::waitFor(db().commit(std::move(batch))));
  // An unknown id and a missing id both end as loaded data with no script inside, not as an error,
  // so hasData() turns true for all three cases.
  for (auto [id, label] : std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>>{
           {5, "tweak"}, {6, std::nullopt}, {std::nullopt, std::nullopt}}) {
    auto p = scriptProvider(id);
    subs_.push_back(c.listen<AsyncValue<std::optional<models::Script>>>(p, [](const auto&, const auto&) {}));
    ASSERT_TRUE(waitUntil([&] { return c.read(p).hasData(); }));
    const auto got = *c.read(p).valueOrNull();
    EXPECT_EQ(got ? std::optional<std::string>(got->label) : std::nullopt, label);
  }
}

// The assembly's loaders over a core that answers getProfileConfig as the core client does.
TEST_F(OverrideStateTest, AssemblyLoadersReadTheCoreAndTheState) {
  // Counts requests to the core. Two profiles must cost exactly two, however often the polling
  // below reads the providers.
  int asked = 0;
  profiles::useAssemblyLoaders([&](std::int64_t id) -> QCoro::Task<boost::json::object> {
    ++asked;
    // Stands for a configuration the core cannot parse. Its text has to arrive unchanged as the
    // provider's error, and profile 1 must load regardless.
    if (id == 2) throw std::runtime_error("yaml: line 3: mapping values are not allowed");
    co_return boost::json::parse(R"({"proxies":[{"name":"HK","type":"ss"}],)"
                                 R"("proxy-groups":[{"name":"HK","type":"url-test","proxies":[]}],)"
                                 R"("rules":["MATCH,HK"]})")
        .as_object();
  });
  auto& c = startup();
  subs_.push_back(c.listen<AsyncValue<VexloConfig>>(vexloConfigProvider(1), [](const auto&, const auto&) {}));
  subs_.push_back(c.listen<AsyncValue<VexloConfig>>(vexloConfigProvider(2), [](const auto&, const auto&) {}));
  // Waits for the end of loading, not for data, since profile 2 never gets any.
  ASSERT_TRUE(waitUntil([&] {
    return !c.read(vexloConfigProvider(1)).isLoading() && !c.read(vexloConfigProvider(2)).isLoading();
  }));
  const auto cfg = c.read(vexloConfigProvider(1));
  ASSERT_TRUE(cfg.hasData()) << cfg.errorText();
  EXPECT_EQ(cfg.valueOrNull()->proxyTypeMap.entries(),
            (std::vector<std::pair<std::string, std::string>>{{"HK", "url-test"}}));  // the group wins
  EXPECT_EQ(cfg.valueOrNull()->rules.size(), 1u);
  EXPECT_EQ(c.read(vexloConfigProvider(2)).errorText(), "yaml: line 3: mapping values are not allowed");
  EXPECT_EQ(asked, 2);

  // The set-up state: the profile, the patch's DNS block and the override flag, the added rules of the stream.
  models::Rule added;
  added.id = 9;
  added.content = "a.test";
  added.ruleTarget = "DIRECT";
  ASSERT_TRUE(QCoro::waitFor(db().rulesDao().upsertAddedRule(4, added)));
  models::Profile profile;
  profile.id = 4;
  profile.label = "Home";
  subs_.push_back(c.listen<ProfileList>(profilesProvider, [](const auto&, const auto&) {}));
  c.notifier(profilesProvider)->putProfile(profile);
  const auto p = setupStateProvider(std::optional<std::int64_t>(4));
  subs_.push_back(c.listen<AsyncValue<models::SetupState>>(p, [](const auto&, const auto&) {}));
  // Both checks are needed: a provider that is reloading may still hold its previous value, and
  // testing that would accept a stale state.
  auto settled = [&](auto test) {
    return waitUntil([&] {
      const auto v = c.read(p);
      return v.hasData() && !v.isLoading() && test(*v.valueOrNull());
    });
  };
  ASSERT_TRUE(settled([](const models::SetupState& s) { return s.addedRules.size() == 1; }));
  const auto first = *c.read(p).valueOrNull();
  EXPECT_EQ(first.profileId, std::optional<std::int64_t>(4));
  EXPECT_EQ(first.overwriteType, models::OverwriteType::standard);
  EXPECT_EQ(first.addedRules[0].content, std::optional<std::string>("a.test"));
  EXPECT_FALSE(first.overrideDns);
  // The state follows the settings: changing the flag is enough to have it rebuilt, with no new
  // subscription.
  c.notifier(overrideDnsProvider)->setState(true);
  ASSERT_TRUE(settled([](const models::SetupState& s) { return s.overrideDns; }));
  // A profile switched to custom reads its custom rules once, and no added rules.
  models::Rule custom = added;
  custom.id = 10;
  custom.content = "custom.test";
  ASSERT_TRUE(QCoro::waitFor(db().rulesDao().upsertCustomRule(4, custom)));
  profile.overwriteType = models::OverwriteType::custom;
  // The same id is stored again, so this replaces profile 4 and does not add a second one.
  c.notifier(profilesProvider)->putProfile(profile);
  // All three conditions are tested on one value, so a state that has the new type but still the
  // old rules does not pass.
  ASSERT_TRUE(settled([](const models::SetupState& s) {
    return s.overwriteType == models::OverwriteType::custom && s.rules.size() == 1 && s.addedRules.isEmpty();
  }));
  EXPECT_EQ(c.read(p).valueOrNull()->rules[0].content, std::optional<std::string>("custom.test"));
}

}  // namespace
}  // namespace tarvolen::state
