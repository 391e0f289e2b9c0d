#include "app/profiles/setup.h"

#include <gtest/gtest.h>

#include "tests/app/profiles/test_support.h"

namespace tarvolen::profiles {
namespace {

using models::Rule;

TEST(SetupParams, ChainTargetAddsSelections) {
  models::NetworkProps network;
  network.dnsHijackProtection = true;
  network.chainProxy = {.enabled = true, .type = "http", .server = "127.0.0.1", .port = 3128};
  const Map<std::string, std::string> selected{{"G", "old"}, {"Other", "x"}};

  auto none = setupParamsToJson(buildSetupParams(selected, std::nullopt, "http://127.0.0.1/t", network));
  EXPECT_EQ(json::serialize(none),
            R"({"selected-map":{"G":"old","Other":"x"},"test-url":"http://127.0.0.1/t","dns-hijack-protection":true,)"
            R"("chain-proxy":null,"chain-proxy-group-name":"","chain-proxy-node-name":""})");

  auto chained = setupParamsToJson(
      buildSetupParams(selected, models::ChainProxyTarget{.groupName = "G", .nodeName = "N"}, "u", network));
  EXPECT_EQ(json::serialize(chained.at("selected-map")),
            R"({"G":"__DRAVO_USER_EXIT__","Other":"x","__DRAVO_NODE_HOP__":"N"})");
  EXPECT_EQ(json::serialize(chained.at("chain-proxy")),
            R"({"enabled":true,"type":"http","server":"127.0.0.1","port":3128,"username":"","password":""})");
  EXPECT_EQ(chained.at("chain-proxy-group-name"), "G");
  EXPECT_EQ(chained.at("chain-proxy-node-name"), "N");
}

TEST(UpdateParams, TwelveKeysAndRuntimeTun) {
  models::PatchVexloConfig patch;
  patch.mixedPort = 7899;
  patch.externalController = models::ExternalControllerStatus::open;
  patch.tun.device = "mine";
  patch.tun.mtu = 1400;
  patch.tun.strictRoute = true;
  patch.tun.routeAddress = {"10.0.0.0/8"};
  patch.tun.stack = models::TunStack::system;
  auto j = updateParamsToJson(updateParamsFromPatch(patch));
  std::vector<std::string> keys;
  for (const auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tun", "mixed-port", "allow-lan", "find-process-mode", "mode", "log-level",
                                            "ipv6", "tcp-concurrent", "external-controller", "unified-delay",
                                            "geo-auto-update", "geo-update-interval", "secret"}));
  EXPECT_EQ(json::serialize(j.at("tun")),
            R"({"enable":false,"device":"mine","auto-route":true,"stack":"system","dns-hijack":["any:53"],)"
            R"("route-address":[]})");
  EXPECT_EQ(j.at("external-controller"), "127.0.0.1:9090");
  EXPECT_EQ(j.at("mixed-port"), 7899);
}

QCoro::Task<List<Rule>> rulesTask(List<Rule> r) { co_return r; }
QCoro::Task<List<models::ProxyGroup>> groupsTask(List<models::ProxyGroup> g) { co_return g; }

TEST(SetupState, ByOverrideType) {
  testing::ensureApp();
  models::Profile profile{.id = 5, .overwriteType = models::OverwriteType::custom, .scriptId = 9};
  const List<Rule> added{Rule{.id = 1}}, custom{Rule{.id = 2}}, streamed{Rule{.id = 3}};
  SetupStateSources src;
  src.profile = [&](std::int64_t id) { return id == 5 ? std::optional(profile) : std::nullopt; };
  src.addedRulesStream = [](std::int64_t) { return std::optional<List<Rule>>(); };
  src.queryAddedRules = [&](std::int64_t) { return rulesTask(added); };
  src.queryCustomRules = [&](std::int64_t) { return rulesTask(custom); };
  src.queryProxyGroups = [](std::int64_t) { return groupsTask({models::ProxyGroup{.name = "G"}}); };
  src.script = [](std::int64_t id) {
    return id == 9 ? std::optional(models::Script{.id = 9}) : std::optional<models::Script>();
  };

  auto customState = QCoro::waitFor(computeSetupState(src, 5));
  EXPECT_EQ(customState.rules, custom);
  EXPECT_EQ(customState.proxyGroups.size(), 1u);
  EXPECT_TRUE(customState.addedRules.isEmpty());

  profile.overwriteType = models::OverwriteType::script;
  auto scriptState = QCoro::waitFor(computeSetupState(src, 5));
  EXPECT_TRUE(scriptState.rules.isEmpty() && scriptState.proxyGroups.isEmpty());
  EXPECT_EQ(scriptState.addedRules, added);
  ASSERT_TRUE(scriptState.script.has_value());
  profile.scriptId = 10;  // a script that no longer exists
  EXPECT_FALSE(QCoro::waitFor(computeSetupState(src, 5)).script.has_value());

  // The stream's list wins over the query once it has delivered one; an unknown id is a standard profile.
  src.addedRulesStream = [&](std::int64_t) { return std::optional(streamed); };
  auto unknown = QCoro::waitFor(computeSetupState(src, 6));
  EXPECT_EQ(unknown.overwriteType, models::OverwriteType::standard);
  EXPECT_EQ(unknown.addedRules, streamed);
  auto noId = QCoro::waitFor(computeSetupState(src, std::nullopt));
  EXPECT_TRUE(noId.addedRules.isEmpty());

  // The DNS block is part of the state; the ports are not.
  models::PatchVexloConfig patch;
  src.dns = patch.dns;
  auto before = QCoro::waitFor(computeSetupState(src, 5));
  patch.mixedPort = 1234;
  src.dns = patch.dns;
  EXPECT_EQ(QCoro::waitFor(computeSetupState(src, 5)), before);
  patch.dns.ipv6 = !patch.dns.ipv6;
  src.dns = patch.dns;
  EXPECT_NE(QCoro::waitFor(computeSetupState(src, 5)), before);
}

QCoro::Task<Result<json::object>> reply(Result<json::object> r) { co_return r; }

TEST(LoadVexloConfig, TypesAndErrors) {
  testing::ensureApp();
  GetConfigFn ok = [](std::string) {
    return reply(json::parse(R"({"proxies":[{"name":"a","type":"Shadowsocks"},{"name":"G","type":"Vmess"}],
      "proxy-groups":[{"name":"G","type":"url-test","proxies":["a"]}],"rule":["AND,((DOMAIN,x),(NETWORK,UDP)),G"]})")
                     .as_object());
  };
  auto cfg = QCoro::waitFor(loadVexloConfig(ok, "/p", 1));
  ASSERT_TRUE(cfg.has_value()) << cfg.error();
  EXPECT_EQ(cfg->proxyTypeMap, (Map<std::string, std::string>{{"a", "Shadowsocks"}, {"G", "url-test"}}));
  EXPECT_EQ(cfg->proxyTypeMap.entries().front().first, "a");
  ASSERT_EQ(cfg->rules.size(), 1u);
  EXPECT_EQ(cfg->rules[0].content, "((DOMAIN,x),(NETWORK,UDP))");

  GetConfigFn nullRules = [](std::string) { return reply(json::parse(R"({"rule":null})").as_object()); };
  auto empty = QCoro::waitFor(loadVexloConfig(nullRules, "/p", 1));
  ASSERT_TRUE(empty.has_value()) << empty.error();
  EXPECT_TRUE(empty->rules.isEmpty());

  GetConfigFn bad = [](std::string) { return reply(std::unexpected(std::string("parse failed"))); };
  auto failed = QCoro::waitFor(loadVexloConfig(bad, "/p", 1));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "parse failed");
}

}  // namespace
}  // namespace tarvolen::profiles
