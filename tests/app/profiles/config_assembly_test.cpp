/*
 * Checks how a profile's config, the app's own settings and the current set-up are merged into the
 * YAML text handed to the core. The MakeRealProfile tests start from baseState, change it and call
 * buildRealProfileMap for the map or makeRealProfile for the text and its change key. The
 * AssembleCoreConfig tests go one layer higher: a stubbed getConfig supplies the profile, and
 * assembleCoreConfig does the steps before the build. The golden texts fix key order as well as
 * values, so moving a write in the assembly can fail a row.
 */
#include "app/profiles/config_assembly.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "app/profiles/setup.h"
#include "tests/app/profiles/test_support.h"


namespace tarvolen::profiles {
namespace {

using models::Rule;
using models::RuleAction;
using testing::readYaml;

// Many entries exist to be changed or kept by one row: the control keys start non-empty so that
// clearing shows, port 80 is a number beside a text range, and p2 has no url, unlike p1. The rules
// sit under "rule", as the core delivers them.
constexpr const char* kFixture = R"({
  "mixed-port": 7890, "mode": "rule", "log-level": "info", "keep-alive-interval": 15, "allow-lan": true,
  "external-controller": "0.0.0.0:9999", "external-controller-tls": "0.0.0.0:9443",
  "external-controller-unix": "/tmp/ctl.sock", "external-controller-pipe": "ctl", "external-doh-server": "/dns-query",
  "secret": "theirs",
  "tun": {"enable": true, "device": "utun9", "mtu": 9000, "strict-route": true, "auto-detect-interface": true,
          "endpoint-independent-nat": true},
  "sniffer": {"enable": true, "sniff": {"HTTP": {"ports": [80, "8080-8880"]}, "TLS": {"ports": [443]}}},
  "hosts": {"keep.example": "10.0.0.9"},
  "dns": {"enable": true, "nameserver": ["223.5.5.5", "https://dns.example/dns-query", "system://"],
          "default-nameserver": ["tls://dns.example", "114.114.114.114", "https://1.0.0.1/dns-query"]},
  "proxies": [{"name": "n1", "type": "ss", "server": "127.0.0.1", "port": 1001},
              {"name": "n2", "type": "ss", "server": "127.0.0.1", "port": 1002}],
  "proxy-groups": [{"name": "Proxy", "type": "select", "proxies": ["n1", "n2"], "use": ["p1"]},
                   {"name": "Auto", "type": "url-test", "proxies": ["n2"]}],
  "proxy-providers": {"p1": {"type": "http", "url": "https://sub.example/p1", "path": "./p1.yaml"},
                      "p2": {"type": "http", "path": "./keep.yaml"}, "p3": {"type": "file", "path": "./f.yaml"}},
  "rule-providers": {"r1": {"type": "http", "url": "https://sub.example/r1", "behavior": "domain"}},
  "rule": ["DOMAIN,a.example,Proxy", "MATCH,Proxy"]
})";

// The golden rows call the build directly and so bypass assembleCoreConfig, which turns the core's
// "rule" into "rules". The fixture therefore makes that rename itself.
json::object fixtureConfig() {
  auto v = json::parse(kFixture).as_object();
  v["rules"] = v["rule"];
  v.erase("rule");
  return v;
}

// Returns a new state on each call, so a test can change it freely. Path and id appear in the
// golden provider paths, as in /home/u/profiles/providers/42. runtimeTun is applied here because
// the direct build does not go through assembleCoreConfig, where the runtime block is otherwise
// put in.
MakeRealProfileState baseState() {
  MakeRealProfileState s;
  s.profilesPath = "/home/u/profiles";
  s.profileId = 42;
  s.rawConfig = fixtureConfig();
  s.defaultUA = "tarvolen/1.0";
  s.realPatchConfig.tun = runtimeTun(s.realPatchConfig.tun);
  return s;
}

// Sets only the three parts that make up a rule line; for example DOMAIN, "b.example" and "DIRECT"
// are written as "DOMAIN,b.example,DIRECT".
Rule rule(RuleAction a, std::string content, std::string target) {
  return Rule{.ruleAction = a, .content = std::move(content), .ruleTarget = std::move(target)};
}

constexpr const char* kGoldenDnsOff = R"y("dns":
  "enable": true
  "listen": "127.0.0.1:1053"
  "prefer-h3": false
  "use-hosts": true
  "use-system-hosts": true
  "respect-rules": false
  "ipv6": false
  "default-nameserver":
    - "223.5.5.5"
  "enhanced-mode": "fake-ip"
  "fake-ip-range": "198.18.0.1/16"
  "fake-ip-filter":
    - "*.lan"
    - "localhost.ptlogin2.qq.com"
  "nameserver-policy":
    "+.corp.example":
      - "tls://10.0.0.1"
      - "https://10.0.0.2/dns-query"
    "geosite:cn": "https://doh.pub/dns-query"
  "nameserver":
    - "https://doh.pub/dns-query"
    - "https://dns.alidns.com/dns-query"
    - "system://"
  "fallback":
    - "tls://8.8.4.4"
    - "tls://1.1.1.1"
  "proxy-server-nameserver":
    - "https://doh.pub/dns-query"
  "fallback-filter":
    "geoip": true
    "geoip-code": "CN"
    "geosite":
      []
    "ipcidr":
      - "240.0.0.0/4"
    "domain":
      - "+.google.com"
      - "+.youtube.com"
      - "+.facebook.com"
)y";
constexpr const char* kGoldenHijack = R"y("dns":
  "enable": true
  "nameserver":
    - "https://dns.example/dns-query"
  "default-nameserver":
    - "https://223.5.5.5/dns-query"
    - "tls://223.6.6.6:853"
  "nameserver-policy":
    "+.b.example": "quic://9.9.9.9"
  "respect-rules": true
  "fallback":
    []
  "direct-nameserver":
    []
  "proxy-server-nameserver-policy":
    {}
  "proxy-server-nameserver":
    - "https://223.5.5.5/dns-query"
    - "tls://223.6.6.6:853"
)y";
// The profile's host stays first and the patch's follow. Comma and semicolon both separate
// addresses, so three addresses give a list, while a lone one stays a text.
constexpr const char* kGoldenHosts = R"y("hosts":
  "keep.example": "10.0.0.9"
  "multi.example":
    - "10.0.0.1"
    - "10.0.0.2"
    - "10.0.0.3"
  "one.example": "10.1.1.1"
)y";
// Added rules precede the profile's, because the core takes the first rule that fits and the
// closing MATCH would hide anything after it. The target "match" became Proxy, read from the
// profile's "MATCH,Proxy".
constexpr const char* kGoldenMatch = R"y("rules":
  - "DOMAIN-KEYWORD,ads,Proxy"
  - "DOMAIN,b.example,DIRECT"
  - "DOMAIN,a.example,Proxy"
  - "MATCH,Proxy"
)y";
// Custom groups and rules replace the profile's lists completely. Unset group fields are written
// as null, and a MATCH rule, having no content, is written in two parts.
constexpr const char* kGoldenCustom = R"y("proxy-groups":
  - "profileId": null
    "id": 7
    "name": "Mine"
    "type": "select"
    "proxies":
      - "n1"
    "use": null
    "interval": null
    "lazy": null
    "disable-udp": null
    "url": null
    "timeout": null
    "max-failed-times": null
    "filter": null
    "exclude-filter": null
    "exclude-type": null
    "expected-status": null
    "include-all": null
    "include-all-proxies": null
    "include-all-providers": null
    "hidden": null
    "icon": null
    "order": null
"rules":
  - "DOMAIN-SUFFIX,c.example,Mine"
  - "MATCH,DIRECT"
)y";
// Traffic sent to the exit node is dialled through the hidden hop group. That group copies the
// members and providers of Proxy with the chosen n2 moved to the front; the exit node itself is
// added to Proxy only, since listing it in the hop group would make it dial through itself. Server
// and username lose their outer blanks, while the password keeps its inner one.
constexpr const char* kGoldenChainGroup = R"y("proxies":
  - "name": "n1"
    "type": "ss"
    "server": "127.0.0.1"
    "port": 1001
  - "name": "n2"
    "type": "ss"
    "server": "127.0.0.1"
    "port": 1002
  - "name": "__DRAVO_USER_EXIT__"
    "type": "socks5"
    "server": "127.0.0.1"
    "port": 1080
    "username": "u"
    "password": "p w"
    "udp": true
    "dialer-proxy": "__DRAVO_NODE_HOP__"
"proxy-groups":
  - "name": "Proxy"
    "type": "select"
    "proxies":
      - "n1"
      - "n2"
      - "__DRAVO_USER_EXIT__"
    "use":
      - "p1"
  - "name": "Auto"
    "type": "url-test"
    "proxies":
      - "n2"
  - "name": "__DRAVO_NODE_HOP__"
    "type": "select"
    "proxies":
      - "n2"
      - "n1"
    "use":
      - "p1"
    "hidden": true
)y";
// With GLOBAL there is no listed group to extend, so Proxy and Auto stay unchanged. The hop group
// starts with the chosen n1 and goes on with DIRECT, REJECT, the other node and the profile's
// groups. An http exit without credentials gets no username, password or udp key.
constexpr const char* kGoldenChainGlobal = R"y("proxies":
  - "name": "n1"
    "type": "ss"
    "server": "127.0.0.1"
    "port": 1001
  - "name": "n2"
    "type": "ss"
    "server": "127.0.0.1"
    "port": 1002
  - "name": "__DRAVO_USER_EXIT__"
    "type": "http"
    "server": "127.0.0.1"
    "port": 3128
    "dialer-proxy": "__DRAVO_NODE_HOP__"
"proxy-groups":
  - "name": "Proxy"
    "type": "select"
    "proxies":
      - "n1"
      - "n2"
    "use":
      - "p1"
  - "name": "Auto"
    "type": "url-test"
    "proxies":
      - "n2"
  - "name": "__DRAVO_NODE_HOP__"
    "type": "select"
    "proxies":
      - "n1"
      - "DIRECT"
      - "REJECT"
      - "n2"
      - "Proxy"
      - "Auto"
    "hidden": true
)y";
// Both sections equal the fixture's: no exit node, no hop group, and no error either.
constexpr const char* kGoldenReserved = R"y("proxies":
  - "name": "n1"
    "type": "ss"
    "server": "127.0.0.1"
    "port": 1001
  - "name": "n2"
    "type": "ss"
    "server": "127.0.0.1"
    "port": 1002
"proxy-groups":
  - "name": "Proxy"
    "type": "select"
    "proxies":
      - "n1"
      - "n2"
    "use":
      - "p1"
  - "name": "Auto"
    "type": "url-test"
    "proxies":
      - "n2"
)y";
// Port numbers become texts, so 80 turns into "80". A provider with a url gets a path under the
// profile's own folder, split into proxies and rules; p2 without a url and the file provider p3
// keep the path they came with.
constexpr const char* kGoldenSniffProviders = R"y("sniffer":
  "enable": true
  "sniff":
    "HTTP":
      "ports":
        - "80"
        - "8080-8880"
    "TLS":
      "ports":
        - "443"
"proxy-providers":
  "p1":
    "type": "http"
    "url": "https://sub.example/p1"
    "path": "/home/u/profiles/providers/42/proxies/6706e6893ffb4ee2baae954faef0ff10"
  "p2":
    "type": "http"
    "path": "./keep.yaml"
  "p3":
    "type": "file"
    "path": "./f.yaml"
"rule-providers":
  "r1":
    "type": "http"
    "url": "https://sub.example/r1"
    "behavior": "domain"
    "path": "/home/u/profiles/providers/42/rules/d8ee3671346526ed3ceb6dc226c6e7b1"
)y";
constexpr const char* kGoldenTunControl = R"y("external-controller": ""
"secret": ""
"external-controller-tls": ""
"external-controller-unix": ""
"external-controller-pipe": ""
"external-doh-server": ""
"tun":
  "enable": true
  "device": "mine"
  "auto-route": true
  "stack": "gvisor"
  "route-address":
    []
  "endpoint-independent-nat": true
  "dns-hijack":
    - "any:53"
)y";

// Selected top-level keys of the assembled map, as YAML.
std::string section(const json::object& cfg, std::initializer_list<const char*> keys) {
  // Keys are copied in the order asked for, not in the map's order, so a golden text follows its
  // row's key list. An absent key is skipped and then shows up as a difference in the text.
  json::object part;
  for (const char* k : keys)
    if (const auto* v = cfg.if_contains(k)) part[k] = *v;
  return toYamlText(part);
}

struct Row {
  const char* name;
  std::function<void(MakeRealProfileState&)> change;
  // An initializer_list does not own its elements. Their life is extended here because each Row is
  // brace-initialised in place as an aggregate; giving Row a constructor that takes the list would
  // lose that.
  std::initializer_list<const char*> keys;
  const char* yaml;
};

// Each row changes the fixture's state for one behaviour and checks the keys that behaviour writes.
TEST(MakeRealProfile, GoldenSections) {
  const Row rows[] = {
      {"dns off, override off: the app's DNS with system:// last, once",
       [](auto& s) {
         // Switching the profile's DNS off is enough to bring in the app's block; overrideDns
         // stays unset.
         s.rawConfig["dns"].as_object()["enable"] = false;
         s.appendSystemDns = true;
         s.realPatchConfig.dns.nameserverPolicy = {{"+.corp.example", "tls://10.0.0.1, https://10.0.0.2/dns-query"},
                                                   {"geosite:cn", "https://doh.pub/dns-query"}};
       },
       {"dns"}, kGoldenDnsOff},
      {"hijack protection",
       [](auto& s) {
         s.dnsHijackProtection = true;
         auto& dns = s.rawConfig["dns"].as_object();
         // This list replaces the fixture's so that no entry passes the filter and the fixed pair
         // has to step in.
         dns["default-nameserver"] = json::array{"tls://dns.example", "114.114.114.114"};
         dns["nameserver-policy"] = json::object{{"+.a.example", "8.8.8.8"}, {"+.b.example", "quic://9.9.9.9"}};
         dns["respect-rules"] = true;
       },
       {"dns"}, kGoldenHijack},
      {"hosts splitting",
       [](auto& s) { s.realPatchConfig.hosts = {{"multi.example", "10.0.0.1, 10.0.0.2;10.0.0.3"}, {"one.example", "10.1.1.1"}}; },
       {"hosts"}, kGoldenHosts},
      {"MATCH re-target",
       [](auto& s) {
         // The lower-case target shows that the comparison with MATCH ignores case.
         s.addedRules = {rule(RuleAction::DOMAIN_KEYWORD, "ads", "match"), rule(RuleAction::DOMAIN, "b.example", "DIRECT")};
       },
       {"rules"}, kGoldenMatch},
      {"custom groups and rules",
       [](auto& s) {
         s.rules = {rule(RuleAction::DOMAIN_SUFFIX, "c.example", "Mine"), rule(RuleAction::MATCH, "", "DIRECT")};
         s.proxyGroups = {models::ProxyGroup{.id = 7, .name = "Mine", .type = models::GroupType::Selector,
                                             .proxies = List<std::string>{"n1"}}};
         // Set only to prove that added rules are left out once custom groups and rules are in
         // use.
         s.addedRules = {rule(RuleAction::DOMAIN, "ignored.example", "DIRECT")};
       },
       {"proxy-groups", "rules"}, kGoldenCustom},
      {"chain proxy on a group",
       [](auto& s) {
         // The blanks around server and username are there to be trimmed; the one inside the
         // password must survive.
         s.chainProxy = {.enabled = true, .type = "socks5", .server = " 127.0.0.1 ", .port = 1080, .username = " u ",
                         .password = "p w"};
         s.chainProxyGroupName = "Proxy";
         s.chainProxyNodeName = "n2";
       },
       {"proxies", "proxy-groups"}, kGoldenChainGroup},
      {"chain proxy on GLOBAL",
       [](auto& s) {
         s.chainProxy = {.enabled = true, .type = "http", .server = "127.0.0.1", .port = 3128};
         s.chainProxyGroupName = "GLOBAL";
         s.chainProxyNodeName = "n1";
       },
       {"proxies", "proxy-groups"}, kGoldenChainGlobal},
      {"reserved node refused",
       [](auto& s) {
         s.chainProxy = {.enabled = true, .type = "http", .server = "127.0.0.1", .port = 3128};
         s.chainProxyGroupName = "Proxy";
         // This is the name the build gives to its own exit node, so choosing it as the first hop
         // would chain the node to itself.
         s.chainProxyNodeName = "__DRAVO_USER_EXIT__";
       },
       {"proxies", "proxy-groups"}, kGoldenReserved},
      {"sniffer ports and provider paths", [](auto&) {}, {"sniffer", "proxy-providers", "rule-providers"},
       kGoldenSniffProviders},
      {"tun block and cleared control keys",
       [](auto& s) {
         models::Tun tun;
         tun.enable = true;
         tun.stack = models::TunStack::gvisor;
         tun.device = "mine";
         tun.routeAddress = {"10.0.0.0/8"};
         tun.mtu = 1400;
         s.realPatchConfig.tun = runtimeTun(tun);
       },
       {"external-controller", "secret", "external-controller-tls", "external-controller-unix",
        "external-controller-pipe", "external-doh-server", "tun"},
       kGoldenTunControl},
  };
  for (const auto& row : rows) {
    // Adds the row's name to each failure below, since all rows share the same check lines.
    SCOPED_TRACE(row.name);
    auto state = baseState();
    row.change(state);
    auto map = buildRealProfileMap(state);
    // A failed ASSERT leaves the whole test, so the rows after a failed build do not run; a golden
    // mismatch lets them go on.
    ASSERT_TRUE(map.has_value()) << map.error();
    EXPECT_EQ(section(*map, row.keys), row.yaml);
    // The whole text reads back as the map, texts staying texts, keys in their order.
    auto text = makeRealProfile(state);
    ASSERT_TRUE(text.has_value());
    // Serialised texts are compared because equality of JSON objects ignores key order, which this
    // check has to cover.
    EXPECT_EQ(json::serialize(readYaml(text->configText)), json::serialize(*map));
  }
}

}  // namespace
}  // namespace tarvolen::profiles

namespace tarvolen::profiles {
namespace {

// Relies on the JSON object iterating in insertion order.
std::vector<std::string> topKeys(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

TEST(MakeRealProfile, StableBytesAndKeyOrder) {
  const auto state = baseState();
  auto a = makeRealProfile(state);
  // The worker variant must give the same bytes as the direct call; get blocks until its result is
  // there.
  auto b = makeRealProfileInWorker(state).get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The change key is the MD5 of the text in hex, 32 characters, so one changed byte or a moved
  // key changes it.
  EXPECT_EQ(a->changeKey, md5Hex(a->configText));
  EXPECT_EQ(a->changeKey.size(), 32u);

  // Kept keys stay where the profile had them; missing ones follow in the assembly's order.
  auto map = buildRealProfileMap(state);
  const auto keys = topKeys(*map);
  const std::vector<std::string> head(keys.begin(), keys.begin() + 5);
  EXPECT_EQ(head, (std::vector<std::string>{"mixed-port", "mode", "log-level", "keep-alive-interval", "allow-lan"}));

  MakeRealProfileState empty = baseState();
  // With nothing to keep in place, the key order comes from the assembly alone.
  empty.rawConfig = {};
  auto bare = buildRealProfileMap(empty);
  const auto bareKeys = topKeys(*bare);
  // Gives the key's index, or the number of keys when it is absent.
  auto at = [&](const char* k) { return std::find(bareKeys.begin(), bareKeys.end(), k) - bareKeys.begin(); };
  EXPECT_EQ(at("port"), at("log-level") + 1);
  EXPECT_EQ(at("socks-port"), at("log-level") + 2);
  EXPECT_EQ(at("keep-alive-interval"), at("log-level") + 3);
  EXPECT_EQ(bareKeys.back(), "rules");
  // The rules key is written even when neither the profile nor the set-up has a rule.
  EXPECT_TRUE((*bare)["rules"].as_array().empty());
}

TEST(MakeRealProfile, GeodataAddressesUseTheKernelsKeys) {
  auto state = baseState();
  // Listed in the order the check expects, as the serialised text compares order too.
  state.realPatchConfig.geoXUrl = models::GeoXUrl{{models::GeoResource::MMDB, "http://h/m"},
                                                  {models::GeoResource::ASN, "http://h/a"},
                                                  {models::GeoResource::GEOIP, "http://h/i"},
                                                  {models::GeoResource::GEOSITE, "http://h/s"}};
  auto map = buildRealProfileMap(state);
  ASSERT_TRUE(map.has_value()) << map.error();
  // The kernel reads "geoip" and "geosite"; the stored "geo-ip" and "geo-site" would leave its own addresses.
  EXPECT_EQ(json::serialize(map->at("geox-url")),
            R"({"mmdb":"http://h/m","asn":"http://h/a","geoip":"http://h/i","geosite":"http://h/s"})");
}

TEST(MakeRealProfile, MatchScanFailsOnOnePartLine) {
  auto state = baseState();
  // "justone" has no comma and so only one part. The added rule targets MATCH, which makes the
  // build parse the profile's lines in search of its MATCH target, and the error has to name the
  // line that failed.
  state.rawConfig["rules"] = json::array{"DOMAIN,a.example,Proxy", "justone"};
  state.addedRules = {rule(RuleAction::DOMAIN, "x.example", "MATCH")};
  auto out = makeRealProfile(state);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("justone"), std::string::npos);
  // Without an added MATCH rule the profile's lines are not parsed.
  state.addedRules = {rule(RuleAction::DOMAIN, "x.example", "DIRECT")};
  EXPECT_TRUE(makeRealProfile(state).has_value());
}

TEST(MakeRealProfile, DnsOnStaysWithSystemAppendedOnce) {
  auto state = baseState();
  state.appendSystemDns = true;
  auto map = buildRealProfileMap(state);
  EXPECT_EQ(json::serialize((*map)["dns"].as_object()["nameserver"]),
            R"(["223.5.5.5","https://dns.example/dns-query","system://"])");
  // The override brings in the app's block even though the profile's DNS is enabled.
  state.overrideDns = true;
  map = buildRealProfileMap(state);
  EXPECT_EQ((*map)["dns"].as_object()["nameserver"].as_array().size(), 3u);  // the app's two and system://
  EXPECT_EQ((*map)["dns"].as_object()["nameserver"].as_array().back(), "system://");
}

// Wraps a ready result as the task getConfig has to return. The parameter is taken by value so
// that it lives in the coroutine frame and not in the caller's expression.
QCoro::Task<Result<json::object>> answer(Result<json::object> r) { co_return r; }

TEST(AssembleCoreConfig, ProfileIdAndCoreErrors) {
  // Comes first because waitFor may spin a Qt event loop, which needs an application object.
  testing::ensureApp();
  int calls = 0;
  std::string askedPath;
  AssemblyInputs inputs{.profilesPath = "/p"};
  // The lambda writes to calls and askedPath by reference; both outlive the waitFor calls that run
  // it.
  inputs.getConfig = [&](std::string path) {
    ++calls;
    askedPath = path;
    return answer(std::unexpected(std::string("open /p/9.yaml: no such file")));
  };
  // Without a profile id the assembly succeeds with a default result and does not ask the core at
  // all.
  auto none = QCoro::waitFor(assembleCoreConfig(inputs, {}, SetupState{}));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, AssembledConfig{});
  EXPECT_EQ(calls, 0);

  auto failed = QCoro::waitFor(assembleCoreConfig(inputs, {}, SetupState{.profileId = 9}));
  ASSERT_FALSE(failed.has_value());
  // The core's error text is passed on unchanged, without a prefix.
  EXPECT_EQ(failed.error(), "open /p/9.yaml: no such file");
  // The path is built from folder and id: "/p" and 9 give "/p/9.yaml".
  EXPECT_EQ(askedPath, "/p/9.yaml");

  // The core's "rule" arrives as "rules"; the runtime TUN block replaces the patch's own, keeping the user's device.
  inputs.getConfig = [](std::string) { return answer(json::parse(R"({"rule":["MATCH,DIRECT"]})").as_object()); };
  models::PatchVexloConfig patch;
  patch.tun.device = "other";
  auto ok = QCoro::waitFor(assembleCoreConfig(inputs, patch, SetupState{.profileId = 9}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto back = readYaml(ok->configText).as_object();
  EXPECT_FALSE(back.contains("rule"));
  EXPECT_EQ(json::serialize(back["rules"]), R"(["MATCH,DIRECT"])");
  EXPECT_EQ(back["tun"].as_object()["device"], "other");
  EXPECT_EQ(ok->changeKey, md5Hex(ok->configText));
}

TEST(AssembleCoreConfig, ScriptOverrideRunsBeforeTheBuild) {
  testing::ensureApp();
  QTemporaryDir dir;
  const auto scripts = dir.path().toStdString();
  // The file name is the script's id, so Script{.id = 3} leads to 3.js in scriptsPath.
  QFile f(QString::fromStdString(scripts + "/3.js"));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("function main(c) { c.rules = ['DOMAIN,s.example,DIRECT']; c.mode = 'global'; return c; }");
  // Closing flushes the text to disk before the assembly reads it.
  f.close();
  AssemblyInputs inputs{.profilesPath = "/p", .scriptsPath = scripts};
  inputs.getConfig = [](std::string) { return answer(json::parse(R"({"rule":["MATCH,DIRECT"]})").as_object()); };
  SetupState state{.profileId = 1, .overwriteType = models::OverwriteType::script,
                   .addedRules = {rule(RuleAction::DOMAIN, "added.example", "REJECT")}, .script = models::Script{.id = 3}};
  auto out = QCoro::waitFor(assembleCoreConfig(inputs, {}, state));
  ASSERT_TRUE(out.has_value()) << out.error();
  auto back = readYaml(out->configText).as_object();
  // The script replaced the core's MATCH line, and the added rule was then put in front of the
  // script's: the override runs first, the merge second.
  EXPECT_EQ(json::serialize(back["rules"]), R"(["DOMAIN,added.example,REJECT","DOMAIN,s.example,DIRECT"])");
  // The script set "global", but the build writes the patch's mode afterwards, so a script cannot
  // change keys that the app controls in this way.
  EXPECT_EQ(back["mode"], "rule");

  // A script that throws fails the assembly with the engine's text; a missing file runs no script.
  f.open(QIODevice::WriteOnly | QIODevice::Truncate);
  f.write("function main(c) { throw new Error('bad script'); }");
  f.close();
  auto failed = QCoro::waitFor(assembleCoreConfig(inputs, {}, state));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Error: bad script");
  // The folder holds no 4.js, so the throwing script is not reached and the build goes on.
  state.script = models::Script{.id = 4};
  EXPECT_TRUE(QCoro::waitFor(assembleCoreConfig(inputs, {}, state)).has_value());
}

}  // namespace
}  // namespace tarvolen::profiles
