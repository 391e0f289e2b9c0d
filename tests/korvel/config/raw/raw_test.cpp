// The configuration document decoded over its defaults, its refusals, age-encrypted documents and the JSON form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvel/component/age/age.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/config/raw.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

}  // namespace

// Failures show the record's JSON form.
void PrintTo(const RawConfig& r, std::ostream* os) { *os << MarshalJSON(r); }

namespace {

// A refusal is recorded as a test failure with its message, and the test goes on with a
// value-initialised record, which is not the same as DefaultRawConfig().
RawConfig decode(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : RawConfig{};
}

// The reverse of decode: a document that decodes is recorded as a failure, and the empty text
// returned then fails the caller's comparison too.
std::string failure(std::string_view doc) {
  auto r = UnmarshalRawConfig(doc);
  EXPECT_FALSE(r) << "decoded: " << doc;
  return r ? std::string() : r.error().Text();
}

std::vector<std::string> hosts() { return {windowsConnectivityHosts.begin(), windowsConnectivityHosts.end()}; }

TEST(RawConfig, DefaultsAreFreshEachCall) {
  auto a = DefaultRawConfig();
  EXPECT_EQ(a.BindAddress, "*");
  EXPECT_EQ(a.LanAllowedIPs.size(), 2u);
  EXPECT_EQ(a.Tun.Inet6Address.at(0).String(), "fdfe:dcba:9876::1/126");
  EXPECT_EQ(a.DNS.EnhancedMode, constant::DNSMode::Mapping);
  EXPECT_EQ(a.DNS.FakeIPFilter, hosts());
  auto b = DefaultRawConfig();
  // Changes to b must reach neither a nor the record built by a later call, so the defaults may
  // not share their lists.
  b.DNS.NameServer.push_back("8.8.8.8");
  b.LanAllowedIPs.clear();
  EXPECT_NE(a, b);
  EXPECT_EQ(a, DefaultRawConfig());
}

TEST(RawConfig, GeodataModeDefaultFollowsTheKernel) {
  // The geodata mode is a process-wide setting, so it is saved here and put back at the end. The
  // checks in between are EXPECTs, which let the body run on to that last line even when one
  // fails.
  bool was = geodata::GeodataMode();
  geodata::SetGeodataMode(true);
  // Without the key the record takes the mode in force at the time of decoding; a written key wins
  // over it.
  EXPECT_TRUE(decode("").GeodataMode);
  EXPECT_FALSE(decode("geodata-mode: false").GeodataMode);
  geodata::SetGeodataMode(false);
  EXPECT_FALSE(decode("").GeodataMode);
  geodata::SetGeodataMode(was);
}

TEST(RawConfig, EmptyDocumentIsTheDefaults) {
  // No text, a text of comments only and a bare document marker hold no mapping at all, yet they
  // count as an empty configuration and not as a malformed one.
  for (auto doc : {"", "# only a comment\n", "---\n"}) {
    auto raw = decode(doc);
    EXPECT_EQ(raw, DefaultRawConfig()) << doc;
    // The default filter already contains the connectivity hosts, so joining them again must not
    // double them.
    EXPECT_EQ(raw.DNS.FakeIPFilter, hosts());
  }
}

TEST(RawConfig, ConnectivityHostsJoinABlacklistFilter) {
  struct Case {
    const char* doc;
    std::vector<std::string> want;
  };
  auto with = [](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // Without a mode key the filter is a blacklist. Entries of the document stay in front and are
  // never rewritten or deduplicated: dns.msftncsi.com written twice stays twice, and the three
  // hosts not yet present follow in their own order. An empty blacklist therefore still ends up
  // with the full host list, while an empty list in rule mode stays empty.
  const std::vector<Case> cases = {
      {"dns: {fake-ip-filter: ['+.lan']}", with({"+.lan"}, hosts())},
      // Present in capitals with blanks: kept as written, only the three others appended.
      {"dns: {fake-ip-filter: ['  WWW.MSFTNCSI.COM ', '*.example']}",
       {"  WWW.MSFTNCSI.COM ", "*.example", "dns.msftncsi.com", "www.msftconnecttest.com",
        "ipv6.msftconnecttest.com"}},
      {"dns: {fake-ip-filter: []}", hosts()},
      {"dns: {fake-ip-filter-mode: blacklist, fake-ip-filter: [dns.msftncsi.com, dns.msftncsi.com]}",
       with({"dns.msftncsi.com", "dns.msftncsi.com"}, {"www.msftncsi.com", "www.msftconnecttest.com",
                                                       "ipv6.msftconnecttest.com"})},
      // Any other mode keeps the list exactly as written, or the default when absent.
      {"dns: {fake-ip-filter-mode: whitelist, fake-ip-filter: ['+.lan']}", {"+.lan"}},
      {"dns: {fake-ip-filter-mode: WhiteList}", hosts()},
      {"dns: {fake-ip-filter-mode: rule, fake-ip-filter: []}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.doc).DNS.FakeIPFilter, c.want) << c.doc;
  ensureWindowsConnectivityFakeIPFilters(nullptr);  // an absent block is no fault
}

TEST(RawConfig, BlocksMergeKeyByKeyAndListsReplace) {
  auto raw = decode(R"(
dns:
  enable: true
tun:
  enable: true
  mtu: 9000
external-controller-cors:
  allow-private-network: false
rules: ['MATCH,DIRECT']
lan-allowed-ips: [192.168.0.0/16]
unknown-key: {deep: [1, 2]}
)");
  // The expected record starts from the defaults and changes only the keys written above, so
  // equality also proves that the siblings in each block kept their defaults and that unknown-key
  // was ignored.
  auto want = DefaultRawConfig();
  want.DNS.Enable = true;
  want.Tun.Enable = true;
  want.Tun.MTU = 9000;
  want.ExternalControllerCors.AllowPrivateNetwork = false;
  want.Rule = {"MATCH,DIRECT"};
  // The single prefix replaces the two default ones; lists are not joined.
  want.LanAllowedIPs = {*Prefix::Parse("192.168.0.0/16")};
  EXPECT_EQ(raw, want);

  auto ns = decode("dns: {nameserver: [8.8.8.8], default-nameserver: []}");
  EXPECT_EQ(ns.DNS.NameServer, std::vector<std::string>{"8.8.8.8"});
  // An empty list is a value like any other and replaces the default, unlike a key that is absent.
  EXPECT_TRUE(ns.DNS.DefaultNameserver.empty());
  EXPECT_EQ(ns.DNS.FakeIPRange, "198.18.0.1/16");
}

TEST(RawConfig, EnumerationsIgnoreCaseAndRefuseWithTheirMessage) {
  EXPECT_EQ(decode("mode: Global").Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(decode("mode: DIRECT").Mode, tunnel::TunnelMode::Direct);
  EXPECT_EQ(decode("log-level: Warning").LogLevel, log::LogLevel::Warning);
  EXPECT_EQ(decode("find-process-mode: ALWAYS").FindProcessMode.Value(), process::FindProcessMode::Always);
  EXPECT_EQ(decode("dns: {enhanced-mode: FAKE-IP}").DNS.EnhancedMode, constant::DNSMode::FakeIP);
  EXPECT_EQ(decode("dns: {fake-ip-filter-mode: Rule}").DNS.FakeIPFilterMode, constant::FilterMode::Rule);
  EXPECT_EQ(decode("tun: {stack: SYSTEM}").Tun.Stack, constant::TUNStack::System);

  // The message is compared whole. Three different keys share "invalid mode", so that text alone
  // does not tell which key was refused, and a number is refused like an unknown word.
  struct Case {
    const char* doc;
    const char* message;
  };
  const Case cases[] = {
      {"mode: globally", "invalid mode"},
      {"mode: 1", "invalid mode"},
      {"dns: {enhanced-mode: hosts}", "invalid mode"},
      {"dns: {fake-ip-filter-mode: greylist}", "invalid mode"},
      {"log-level: verbose", "invalid log-level"},
      {"tun: {stack: lwip}", "invalid tun stack"},
      {"find-process-mode: never", "invalid find process mode"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.doc), c.message) << c.doc;
}

// Plain rule lines under the key itself are taken out of the document as they are; every other form is the
// decoder's, with the same result.
TEST(RawConfig, RuleLinesInEveryForm) {
  using Lines = std::vector<std::string>;
  // Each row is one way of writing the key. A number becomes its text, the key is found in
  // capitals too, an empty key gives no lines, and of two rules keys the last one wins. A key
  // named rules nested under sub-rules must not be taken for the top-level one.
  const std::pair<const char*, Lines> cases[] = {
      {"rules:\n  - DOMAIN,a.test,DIRECT\n  - 'MATCH,DIRECT'\n", {"DOMAIN,a.test,DIRECT", "MATCH,DIRECT"}},
      {"rules:\n  - 123\n  - MATCH,DIRECT\n", {"123", "MATCH,DIRECT"}},
      {"Rules:\n  - MATCH,DIRECT\n", {"MATCH,DIRECT"}},
      {"rules: []\n", {}},
      {"rules:\n", {}},
      {"sub-rules: {s: [MATCH]}\nrules:\n  - SUB-RULE,(NETWORK,tcp),s\nmode: global\n", {"SUB-RULE,(NETWORK,tcp),s"}},
      {"sub-rules:\n  rules:\n    - MATCH\nrules:\n- MATCH,DIRECT\n", {"MATCH,DIRECT"}},
      {"rules:\n  - DOMAIN,a.test,DIRECT\nrules:\n  - MATCH,DIRECT\n", {"MATCH,DIRECT"}},
  };
  for (const auto& [doc, want] : cases) {
    EXPECT_EQ(decode(doc).Rule, want) << doc;
    // Read for a parse, the same lines, packed or not.
    auto r = UnmarshalRawConfigToParse(doc);
    ASSERT_TRUE(r) << r.error().Text();
    Lines got = r->Rule;
    // The two fields are alternatives: once lines are packed into RuleLines, Rule has to be empty,
    // otherwise the loop below would count lines twice.
    if (!r->RuleLines.empty()) EXPECT_TRUE(got.empty()) << doc;
    for (size_t i = 0; i < r->RuleLines.size(); ++i) got.emplace_back(r->RuleLines[i]);
    EXPECT_EQ(got, want) << doc;
    EXPECT_EQ(r->SubRules, decode(doc).SubRules) << doc;
  }
  // Keys on both sides of the rules block must survive its being taken out of the text: sub-rules
  // stands before it, mode after it.
  auto both = decode("sub-rules: {s: [MATCH]}\nrules:\n  - MATCH,DIRECT\nmode: global\n");
  EXPECT_EQ(both.SubRules, (std::map<std::string, Lines>{{"s", {"MATCH"}}}));
  EXPECT_EQ(both.Mode, tunnel::TunnelMode::Global);
}

TEST(RawConfig, MalformedDocumentsAreRefusedWithTheirPlace) {
  struct Case {
    const char* doc;
    const char* part;  // found in the message
  };
  // Entries are named by key and by position from 0, mapping entries by their key in brackets.
  // Among the values refused are a prefix length of 33, beyond IPv4's 32 bits, a prefix where a
  // single address is wanted, and a single text where a list is wanted.
  const Case cases[] = {
      {"port: [1", "yaml"},
      {"just a text", "mapping"},
      {"lan-allowed-ips: [10.0.0.0/33]", "lan-allowed-ips[0]"},
      {"tun: {inet6-address: [not-a-prefix]}", "tun.inet6-address[0]"},
      {"tun: {loopback-address: [10.0.0.0/8]}", "tun.loopback-address[0]"},
      {"dns: {nameserver: 8.8.8.8}", "dns.nameserver"},
      {"port: abc", "port"},
      {"proxies: [1]", "proxies[0]"},
      {"proxy-groups: {a: b}", "proxy-groups"},
      {"proxy-providers: {p: [1]}", "proxy-providers[p]"},
      {"rule-providers: {r: text}", "rule-providers[r]"},
      {"listeners: [text]", "listeners[0]"},
      {"dns: {nameserver-policy: [a]}", "dns.nameserver-policy"},
      {"tunnels: [{network: tcp}]", "tunnels[0]"},
      {"rules: [[MATCH]]", "rules[0]"},
      {"rules: {a: b}", "rules"},
  };
  for (const auto& c : cases) {
    auto msg = failure(c.doc);
    // Only the place is pinned; the rest of the message is left free and printed when the place is
    // missing.
    EXPECT_NE(msg.find(c.part), std::string::npos) << c.doc << " gave: " << msg;
  }
}

TEST(RawConfig, TunnelsTakeBothForms) {
  // The text form is network, address, target and an optional proxy, separated by commas. Blanks
  // around the parts are dropped, and a slash joins several networks; the mapping form gives the
  // same record.
  auto raw = decode(R"(
tunnels:
  - tcp/udp,127.0.0.1:6553,114.114.114.114:53,proxy
  - " udp , 127.0.0.1:6554 , 8.8.8.8:53 "
  - network: [tcp]
    address: 127.0.0.1:7777
    target: example.com:80
)");
  // A fatal check, because the lines below index the list.
  ASSERT_EQ(raw.Tunnels.size(), 3u);
  EXPECT_EQ(raw.Tunnels[0], (listener::Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "114.114.114.114:53", "proxy"}));
  EXPECT_EQ(raw.Tunnels[1], (listener::Tunnel{{"udp"}, "127.0.0.1:6554", "8.8.8.8:53", ""}));
  EXPECT_EQ(raw.Tunnels[2], (listener::Tunnel{{"tcp"}, "127.0.0.1:7777", "example.com:80", ""}));

  // Too few parts make the message quote the whole line, while a bad network or an address without
  // a port is quoted alone.
  EXPECT_EQ(failure("tunnels: ['tcp,127.0.0.1:1']"), "invalid tunnel config tcp,127.0.0.1:1");
  EXPECT_EQ(failure("tunnels: ['icmp,127.0.0.1:1,1.1.1.1:2']"), "invalid tunnel network icmp");
  EXPECT_EQ(failure("tunnels: ['tcp,127.0.0.1,1.1.1.1:2']"), "invalid tunnel target or address 127.0.0.1");
}

TEST(RawConfig, PoliciesKeepTheirOrderAndMappingsTheirEntries) {
  auto raw = decode(R"(
dns:
  nameserver-policy:
    "geosite:cn": 223.5.5.5
    "+.b.example": [1.1.1.1, 8.8.8.8]
    "a.example": 9.9.9.9
  proxy-server-nameserver-policy: {z: 1.1.1.1, y: 2.2.2.2}
proxies:
  - {name: a, type: direct}
proxy-providers:
  p1: {type: inline, payload: []}
hosts:
  router.lan: 192.168.1.1
  multi.lan: [10.0.0.1, 10.0.0.2]
sub-rules:
  x: ['MATCH,DIRECT']
)");
  // Policies are read as ordered pairs because their order has to survive: geosite:cn,
  // +.b.example, a.example is the written order and not a sorted one.
  auto pairs = raw.DNS.NameServerPolicy.Pairs();
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].first, "geosite:cn");
  EXPECT_EQ(pairs[1].first, "+.b.example");
  // A list stays one value holding two texts; it is not split into two policies.
  EXPECT_EQ(pairs[1].second, (structure::Value(structure::Value::List{"1.1.1.1", "8.8.8.8"})));
  EXPECT_EQ(pairs[2].first, "a.example");
  auto proxyPairs = raw.DNS.ProxyServerNameserverPolicy.Pairs();
  ASSERT_EQ(proxyPairs.size(), 2u);
  EXPECT_EQ(proxyPairs[0].first, "z");
  ASSERT_EQ(raw.Proxy.size(), 1u);
  EXPECT_EQ(raw.Proxy[0].Find("name")->AsString(), "a");
  EXPECT_TRUE(raw.ProxyProvider.contains("p1"));
  EXPECT_EQ(raw.Hosts.at("router.lan"), structure::Value("192.168.1.1"));
  EXPECT_EQ(raw.Hosts.at("multi.lan").AsList().size(), 2u);
  EXPECT_EQ(raw.SubRules.at("x"), std::vector<std::string>{"MATCH,DIRECT"});

  // A copy is a value of its own.
  auto copy = raw;
  // The copy must compare equal by contents, while adding an entry to its policy leaves the source
  // at three. A copy sharing the policy's storage would fail the length check below.
  EXPECT_EQ(copy, raw);
  copy.DNS.NameServerPolicy.Set("later", structure::Value("1.1.1.1"));
  EXPECT_EQ(raw.DNS.NameServerPolicy.Len(), 3u);
  EXPECT_NE(copy, raw);
}

TEST(RawConfig, JSONFormUsesTheDocumentKeysWithItsExceptions) {
  auto raw = decode(R"(
mode: Global
rules: ['MATCH,DIRECT']
tun: {stack: MIXED, auto-detect-interface: false}
tunnels: ['tcp,127.0.0.1:1,1.1.1.1:2']
find-process-mode: off
dns: {enhanced-mode: fake-ip, nameserver-policy: {b: 1.1.1.1, a: [2.2.2.2]}}
)");
  auto v = json::parse(MarshalJSON(raw)).as_object();
  // Pins the number of top-level keys, so adding or dropping a field of the JSON form has to be
  // reflected here.
  EXPECT_EQ(v.size(), 64u);
  // The main rule list is the exception among the top-level names: it is read from rules but
  // written as rule.
  EXPECT_FALSE(v.contains("rules"));
  EXPECT_EQ(v.at("rule"), (json::array{"MATCH,DIRECT"}));
  EXPECT_EQ(v.at("mode"), "global");
  EXPECT_EQ(v.at("log-level"), "info");
  EXPECT_EQ(v.at("find-process-mode"), "off");
  EXPECT_EQ(v.at("lan-allowed-ips"), (json::array{"0.0.0.0/0", "::/0"}));
  // The entries of tunnels use capitalised names, unlike the lower-case keys the document takes.
  EXPECT_EQ(v.at("tunnels"), (json::array{json::object{
                                 {"Network", json::array{"tcp"}}, {"Address", "127.0.0.1:1"},
                                 {"Target", "1.1.1.1:2"}, {"Proxy", ""}}}));
  EXPECT_TRUE(v.at("experimental").as_object().contains("QUICDisableECN"));

  const auto& dns = v.at("dns").as_object();
  EXPECT_EQ(dns.at("enhanced-mode"), "fake-ip");
  EXPECT_EQ(dns.at("fake-ip-filter-mode"), "blacklist");
  const auto& policy = dns.at("nameserver-policy").as_object();
  ASSERT_EQ(policy.size(), 2u);
  // The policy object is written in document order, so b comes before a.
  EXPECT_EQ(policy.begin()->key(), "b");

  const auto& tun = v.at("tun").as_object();
  // Stack names are written in their display spelling, whatever the case in the document: MIXED
  // becomes Mixed, and gvisor becomes gVisor below.
  EXPECT_EQ(tun.at("stack"), "Mixed");
  EXPECT_EQ(tun.at("AutoDetectInterface"), false);
  EXPECT_FALSE(tun.contains("auto-detect-interface"));
  // Left out when zero; written once set.
  for (auto key : {"mtu", "gso", "strict-route", "route-address", "udp-timeout", "sendmsgx", "include-uid"})
    EXPECT_FALSE(tun.contains(key)) << key;
  EXPECT_EQ(tun.at("inet6-address"), (json::array{"fdfe:dcba:9876::1/126"}));
  EXPECT_EQ(tun.at("recvmsgx"), true);
  // Unlike the keys listed above, the file descriptor is written even when it is 0.
  EXPECT_EQ(tun.at("file-descriptor"), 0);
  // The opposite settings: a non-zero mtu now appears, whereas the emptied address list and the
  // switched-off flag vanish. The tun object is copied out, since the parsed document is a
  // temporary.
  auto set = json::parse(MarshalJSON(decode("tun: {mtu: 1500, stack: gvisor, inet6-address: [], recvmsgx: false}")))
                 .as_object()
                 .at("tun")
                 .as_object();
  EXPECT_EQ(set.at("mtu"), 1500);
  EXPECT_EQ(set.at("stack"), "gVisor");
  EXPECT_FALSE(set.contains("inet6-address"));
  EXPECT_FALSE(set.contains("recvmsgx"));

  // Bytes that are no UTF-8 reach the JSON text as U+FFFD, so the text stays valid JSON.
  auto bad = json::parse(MarshalJSON(decode("rules: [\"DOMAIN,a\xff.example,DIRECT\"]\nhosts: {\"b\xc3.lan\": 1.1.1.1}")))
                 .as_object();
  // The bytes EF BF BD are U+FFFD in UTF-8. The lone byte FF turns into one such character, and
  // the text around it is kept.
  EXPECT_EQ(bad.at("rule"), (json::array{"DOMAIN,a\xEF\xBF\xBD.example,DIRECT"}));
  // C3 opens a two-byte sequence that the following dot does not complete. Mapping keys are
  // repaired like values.
  EXPECT_TRUE(bad.at("hosts").as_object().contains("b\xEF\xBF\xBD.lan"));

  const auto& tuic = v.at("tuic-server").as_object();
  EXPECT_FALSE(tuic.contains("users"));
  EXPECT_FALSE(tuic.contains("cwnd"));
  EXPECT_EQ(tuic.at("alpn"), (json::array{"h3"}));
}

// Reads the bytes unchanged; a file that cannot be opened gives an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Documents written by the age tools (Debian package "age") for an identity the kernel holds.
class EncryptedDocument : public ::testing::Test {
 protected:
  // The tools must exist before the directory is made, and the recipient is derived from the key
  // file just written, so these steps depend on their order. A fatal failure here skips the test
  // body but not TearDown.
  void SetUp() override {
    ASSERT_EQ(access("/usr/bin/age", X_OK), 0) << "the age tools are missing (scripts/deps.sh installs them)";
    char tmpl[] = "/tmp/korvel-config-age-XXXXXX";
    // mkdtemp writes the chosen name over the X characters, which is why the template is a
    // writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(run("/usr/bin/age-keygen -o " + (dir_ / "key").string() + " 2>/dev/null"), 0);
    ASSERT_EQ(run("/usr/bin/age-keygen -y -o " + (dir_ / "pub").string() + " " + (dir_ / "key").string()), 0);
    // The identity is kept as the whole text of the key file, which is the form handed to the
    // kernel later.
    key_ = readFile(dir_ / "key");
    auto pub = readFile(dir_ / "pub");
    // The recipient goes into a shell command, where its trailing line break would cut the command
    // in two.
    recipient_ = pub.substr(0, pub.find('\n'));
    held_ = age::KernelIdentities();
  }
  void TearDown() override {
    // The call returns an error value that tests true on refusal, so false means the identities
    // held before the test are back in place.
    EXPECT_FALSE(age::SetKernelIdentities(held_));
    // The directory name is still empty when SetUp stopped before creating it.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  static int run(const std::string& cmd) { return std::system(cmd.c_str()); }

  std::string encrypt(std::string_view plain) {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(dir_ / "plain", std::ios::binary) << plain;
    // The -a option asks for the armored text form, and -r names the recipient whose identity can
    // open it.
    std::string cmd = "/usr/bin/age -a -r " + recipient_ + " -o " + (dir_ / "enc").string() + " " +
                      (dir_ / "plain").string();
    EXPECT_EQ(run(cmd), 0) << cmd;
    return readFile(dir_ / "enc");
  }

  fs::path dir_;
  std::string key_;
  std::string recipient_;
  // Identities the kernel held before the test, put back by TearDown.
  std::vector<std::string> held_;
};

TEST_F(EncryptedDocument, HeldIdentityDecodesLikeThePlainText) {
  const std::string plain = "mode: direct\nmixed-port: 7890\ndns: {enable: true, fake-ip-filter: ['+.lan']}\n";
  auto enc = encrypt(plain);
  ASSERT_TRUE(enc.starts_with(age::kArmorBegin));

  // Without the identity the kernel cannot open it.
  ASSERT_FALSE(age::SetKernelIdentities({}));
  EXPECT_TRUE(failure(enc).starts_with("decrypt config error: ")) << failure(enc);

  ASSERT_FALSE(age::SetKernelIdentities({key_}));
  auto got = decode(enc);
  // Equality with the decoded plain text covers the defaults and the joined connectivity hosts
  // too, not just the keys written.
  EXPECT_EQ(got, decode(plain));
  EXPECT_EQ(got.MixedPort, 7890);

  // One damaged character of the armored body.
  auto damaged = enc;
  // The search starts past the begin marker, so the chosen spot is the tenth character of a line
  // in the body and not part of the marker.
  size_t at = damaged.find('\n', age::kArmorBegin.size() + 1) + 10;
  // The replacement always differs from what was there, and it is a letter of the armor's
  // alphabet, so the damage lies in the data and not in the shape of the text.
  damaged[at] = damaged[at] == 'A' ? 'B' : 'A';
  auto msg = failure(damaged);
  EXPECT_TRUE(msg.starts_with("decrypt config error: ")) << msg;
  // The message has to say more than its fixed prefix.
  EXPECT_GT(msg.size(), std::string_view("decrypt config error: ").size());
}

TEST_F(EncryptedDocument, BadHeldIdentityIsRefused) {
  ASSERT_FALSE(age::SetKernelIdentities({key_}));
  // A refused identity must leave the held ones as they were, not clear them or mix with them.
  EXPECT_TRUE(age::SetKernelIdentities({"AGE-SECRET-KEY-1QQQQ"}));
  EXPECT_EQ(age::KernelIdentities(), std::vector<std::string>{key_});
}

}  // namespace
}  // namespace korvel::config
