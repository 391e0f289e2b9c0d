#include <memory>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include <gtest/gtest.h>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using models::List;
using models::ProxyGroup;
using models::VexloConfig;
using testing::waitUntil;

std::vector<std::string> items(const models::Set<std::string>& s) { return s.items(); }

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
  void TearDown() override {
    subs_.clear();
    StateTest::TearDown();
    setVexloConfigLoader(nullptr);
    setScriptLoader(nullptr);
  }
  // Keeps the editor state made and waits for both of its sources.
  models::CustomOverwriteDate editorState(std::int64_t profileId) {
    auto& c = *container_;
    subs_.push_back(c.listen<models::CustomOverwriteDate>(customOverwriteDateProvider(profileId),
                                                          [](const auto&, const auto&) {}));
    EXPECT_TRUE(waitUntil([&]() -> bool {
      return !c.read(vexloConfigProvider(profileId)).isLoading() && c.read(proxyGroupsProvider(profileId)).hasData();
    }));
    return c.read(customOverwriteDateProvider(profileId));
  }
  void storeGroup(std::int64_t profileId, const ProxyGroup& g) {
    auto r = QCoro::waitFor(db().proxyGroupsDao().insertProxyGroupRow(profileId, std::nullopt, g));
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<Subscription> subs_;
};

TEST_F(OverrideStateTest, FailedConfigurationWithoutStoredGroups) {
  auto& c = startup();
  const auto d = editorState(1);
  EXPECT_EQ(c.read(vexloConfigProvider(1)).errorText(), "not supported yet");
  EXPECT_EQ(items(d.ruleTargets), (std::vector<std::string>{"DIRECT", "REJECT"}));
  EXPECT_TRUE(d.proxies.isEmpty() && d.proxyGroups.isEmpty() && d.proxyProviders.isEmpty() && d.subRules.isEmpty());
  for (auto [name, valid] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"DIRECT", true}, {"REJECT", true}, {"Proxy", false}, {std::nullopt, false}})
    EXPECT_EQ(c.read(customOverwriteTargetIsValidProvider(TargetKey{1, name})), valid);
  ASSERT_TRUE(waitUntil([&] { return !c.read(scriptProvider(std::optional<std::int64_t>(3))).isLoading(); }));
  EXPECT_EQ(c.read(scriptProvider(std::optional<std::int64_t>(3))).errorText(), "not supported yet");
  EXPECT_EQ(c.read(overwriteTypeProvider(std::optional<std::int64_t>(42))), models::OverwriteType::standard);
}

TEST_F(OverrideStateTest, ChoicesFromConfigurationAndStoredGroups) {
  setVexloConfigLoader([](std::int64_t) -> QCoro::Task<VexloConfig> {
    VexloConfig cfg;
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
  ASSERT_TRUE(waitUntil([&] { return c.read(customOverwriteDateProvider(1)).proxyGroups.size() == 2; }));
  const auto now = c.read(customOverwriteDateProvider(1));
  EXPECT_EQ(items(now.ruleTargets), (std::vector<std::string>{"DIRECT", "REJECT", "HK", "US", "Mine", "Auto"}));
  EXPECT_EQ(items(now.proxyProviders), (std::vector<std::string>{"sub-a"}));
  EXPECT_EQ(items(now.subRules), (std::vector<std::string>{"inner"}));
  EXPECT_EQ(now.proxyGroups[0].name, "HK");  // the stored groups, not the configuration's

  struct Case {
    ProxyGroup group;
    bool valid;
  };
  for (const Case& k : {Case{storedGroup(1, "g", List<std::string>{"DIRECT", "Auto"}), true},
                        Case{storedGroup(2, "g"), true},
                        Case{storedGroup(3, "g", List<std::string>{"HK"}, List<std::string>{"sub-gone"}), false},
                        Case{storedGroup(4, "g", List<std::string>{"Nowhere"}), false},
                        Case{storedGroup(5, "g", std::nullopt, List<std::string>{"sub-a"}), true}}) {
    EXPECT_EQ(c.read(customOverwriteGroupIsValidProvider(GroupKey{1, k.group})), k.valid) << k.group.toString();
  }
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
  ASSERT_TRUE(QCoro::waitFor(rules.upsertRuleWithLink(r1)));
  ASSERT_TRUE(QCoro::waitFor(rules.upsertRuleWithLink(r1, 7, models::RuleScene::disabled)));
  ASSERT_TRUE(QCoro::waitFor(rules.upsertAddedRule(7, r2)));
  auto ids = [&](std::int64_t profile) {
    subs_.push_back(c.listen<AsyncValue<List<models::Rule>>>(addedRulesStreamProvider(profile),
                                                             [](const auto&, const auto&) {}));
    EXPECT_TRUE(waitUntil([&] { return c.read(addedRulesStreamProvider(profile)).hasData(); }));
    std::vector<std::int64_t> out;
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
  db().scriptsDao().syncScripts(batch, {s});
  ASSERT_TRUE(QCoro::waitFor(db().commit(std::move(batch))));
  for (auto [id, label] : std::vector<std::pair<std::optional<std::int64_t>, std::optional<std::string>>>{
           {5, "tweak"}, {6, std::nullopt}, {std::nullopt, std::nullopt}}) {
    auto p = scriptProvider(id);
    subs_.push_back(c.listen<AsyncValue<std::optional<models::Script>>>(p, [](const auto&, const auto&) {}));
    ASSERT_TRUE(waitUntil([&] { return c.read(p).hasData(); }));
    const auto got = *c.read(p).valueOrNull();
    EXPECT_EQ(got ? std::optional<std::string>(got->label) : std::nullopt, label);
  }
}

}  // namespace
}  // namespace tarvolen::state
