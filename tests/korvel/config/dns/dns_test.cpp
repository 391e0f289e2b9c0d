// The dns block: nameserver URLs, policy keys, the refusals of the block, the fake-IP filter in its modes, the
// fallback filter and the list parsers shared with the sniffer.
#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "korvel/adapter/outbound/nameserver_hook.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/fakeip/pool.h"
#include "korvel/component/geodata/geodata.h"
#include "korvel/config/dns.h"
#include "korvel/config/raw.h"
#include "korvel/constant/iface/provider.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/constant/metadata.h"
#include "korvel/constant/path/path.h"
#include "tests/korvel/component/geodata/dat_fixture.h"
#include "tests/korvel/config/dns/ip_literal.h"

namespace korvel::config {
namespace {

namespace fs = std::filesystem;
namespace cp = constant::provider;

// Refused downloads touch OpenSSL's per-thread state: made at start, its keys are not taken for leaks.
const bool opensslEarly = [] {
  // The lambda initialises a namespace-scope constant, so both calls run during static
  // initialisation on the main thread, before any test has spawned a coroutine.
  OPENSSL_init_ssl(0, nullptr);
  return RAND_status() == 1;
}();

// Turns a coroutine into a plain call: it is spawned on a runtime strand and the calling thread
// blocks in get() until it finishes, with an exception from the coroutine rethrown there. Call it
// from a test body, not from inside a coroutine, where blocking could hold up the thread that has
// to do the work.
template <class T>
T run(boost::asio::awaitable<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// A rule provider that holds a fixed set of host names and addresses.
class fakeProvider final : public cp::RuleProvider {
 public:
  // Every answer of the provider is fixed here: the load and update coroutines below succeed at
  // once and change nothing, so a provider is usable without calling Initial first.
  fakeProvider(std::string name, cp::RuleBehavior b, std::vector<std::string> hosts, std::vector<std::string> ips)
      : name_(std::move(name)), b_(b), hosts_(std::move(hosts)), ips_(std::move(ips)) {}
  Task<Error> Initial() override { co_return Error(); }
  std::string Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  Task<Error> Update() override { co_return Error(); }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  // The parsers check this value before they accept a rule set, so it decides which lists may name
  // the provider, whatever hosts and addresses it holds.
  cp::RuleBehavior Behavior() const override { return b_; }
  int Count() const override { return static_cast<int>(hosts_.size() + ips_.size()); }
  bool Match(const constant::MetadataPtr& m, const constant::RuleMatchHelper&) override {
    for (auto& h : hosts_) {
      if (m->Host == h) return true;
    }
    for (auto& ip : ips_) {
      // A lookup by host name may carry no destination address, hence the validity test first. The
      // comparison is textual, so an entry of ips_ has to be written just as String() prints it.
      if (m->DstIP.IsValid() && m->DstIP.String() == ip) return true;
    }
    return false;
  }
  std::shared_ptr<const void> Strategy() const override { return nullptr; }

 private:
  std::string name_;
  cp::RuleBehavior b_;
  std::vector<std::string> hosts_, ips_;
};

// Builds a fresh map on each call. The three behaviours cover the outcomes of the type checks:
// "dom" is refused where addresses are wanted, "ips" where domains are wanted, and the classical
// "mixed" passes in both places.
RuleProviderMap providers() {
  return {
      {"dom", std::make_shared<fakeProvider>("dom", cp::RuleBehavior::Domain, std::vector<std::string>{"in.set"},
                                             std::vector<std::string>{})},
      {"ips", std::make_shared<fakeProvider>("ips", cp::RuleBehavior::IPCIDR, std::vector<std::string>{},
                                             std::vector<std::string>{"9.9.9.9"})},
      {"mixed", std::make_shared<fakeProvider>("mixed", cp::RuleBehavior::Classical,
                                               std::vector<std::string>{"c.set"}, std::vector<std::string>{"8.8.4.4"})},
  };
}

// Geodata lives in a home directory of the test's own; nothing may be downloaded.
class ConfigDNS : public ::testing::Test {
 protected:
  // Gives the test an empty home directory and resets the process-wide geodata settings, which
  // would otherwise carry over from the test before.
  void SetUp() override {
    // The process id and the test name keep test binaries that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() / ("config-dns-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed never reached TearDown, and its process id may come round again, so
    // leftovers are cleared before the directory is made.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    constant::SetHomeDir(dir_.string());
    geodata::SetGeodataMode(false);
    // All four sources point at a local port where no server is expected, so a missing database
    // ends in a refused connection and an error instead of network traffic.
    geodata::SetGeoXUrl({"http://127.0.0.1:1/geoip", "http://127.0.0.1:1/mmdb", "http://127.0.0.1:1/asn",
                         "http://127.0.0.1:1/geosite"});
    // Lists cached by an earlier test would answer for files this directory does not hold, and a
    // test that expects a load error could then pass or fail by run order.
    geodata::ClearGeoSiteCache();
    geodata::ClearGeoIPCache();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void writeSites() {
    geotest::WriteAll((dir_ / "GeoSite.dat").string(),
                      geotest::Site("entry { country_code: \"CN\" domain { type: RootDomain value: \"cn.test\" } } "
                                    "entry { country_code: \"GOOGLE\" domain { type: Full value: \"g.test\" } }"));
  }

  // Without a second argument the rule-provider map is empty, so a configuration that names a rule
  // set has to be parsed with providers() passed in.
  Result<DNS> parse(const RawConfig& raw, const RuleProviderMap& rp = {}) { return run(parseDNS(raw, rp)); }

  fs::path dir_;
};

// One row of the URL table: the first two members go into the parser and the rest are what has to
// come out.
struct nsCase {
  const char* text;
  bool respectRules;
  const char* net;
  const char* addr;
  const char* proxy;
  // Holds the pieces after "#" that contain "=", split at the first one, so "k=v=w" gives key "k"
  // and value "v=w".
  std::map<std::string, std::string> params;
};

TEST(NameServer, UrlForms) {
  // A missing port comes from the scheme: 53 for bare addresses and tcp, 853 for tls and quic, 443
  // for https and 80 for http. Web servers keep their whole URL as the address but lose the query.
  // Pieces after "#" are split at "&"; of several names the last wins, so "a&b" gives "b", while
  // the blank piece in "p&" does not erase "p". Respecting the rules supplies "RULES" just where
  // the URL names no proxy, so "#DIRECT" stands.
  const nsCase cases[] = {
      {"8.8.8.8", false, "", "8.8.8.8:53", "", {}},
      {"2001:db8::1", false, "", "[2001:db8::1]:53", "", {}},
      {"dns.example", false, "", "dns.example:53", "", {}},
      {"UDP://1.1.1.1:5353", false, "", "1.1.1.1:5353", "", {}},
      {"tcp://1.1.1.1", false, "tcp", "1.1.1.1:53", "", {}},
      {"tls://dns.example", false, "tls", "dns.example:853", "", {}},
      {"tls://[2001:db8::2]:8853", false, "tls", "[2001:db8::2]:8853", "", {}},
      {"quic://dns.example", false, "quic", "dns.example:853", "", {}},
      {"https://dns.example/dns-query?ct=1", false, "https", "https://dns.example:443/dns-query", "", {}},
      {"https://u:p@dns.example:8443/q", false, "https", "https://u:p@dns.example:8443/q", "", {}},
      {"http://dns.example/q", false, "https", "http://dns.example:80/q", "", {}},
      {"system", false, "system", "", "", {}},
      {"dhcp://system", false, "system", "", "", {}},
      {"dhcp://en0", false, "dhcp", "en0", "", {}},
      {"rcode://name_error", false, "rcode", "name_error", "", {}},
      {"ts://exit-node", false, "tailscale", "exit-node", "", {}},
      {"tailscale://exit-node", false, "tailscale", "exit-node", "", {}},
      // Proxy names may hold blanks and any other character; pieces with "=" are parameters.
      {"1.1.1.1#Node 01 \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0&ecs=1.2.3.0/24&h3=true", false, "", "1.1.1.1:53",
       "Node 01 \xF0\x9F\x87\xAD\xF0\x9F\x87\xB0", {{"ecs", "1.2.3.0/24"}, {"h3", "true"}}},
      {"tls://1.1.1.1#a&b", false, "tls", "1.1.1.1:853", "b", {}},
      {"tls://1.1.1.1#p&", false, "tls", "1.1.1.1:853", "p", {}},
      {"tls://1.1.1.1#k=v=w", false, "tls", "1.1.1.1:853", "", {{"k", "v=w"}}},
      {"https://1.1.1.1/q#p%20x", false, "https", "https://1.1.1.1:443/q", "p x", {}},
      {"1.1.1.1", true, "", "1.1.1.1:53", "RULES", {}},
      {"1.1.1.1#DIRECT", true, "", "1.1.1.1:53", "DIRECT", {}},
  };
  for (const auto& c : cases) {
    // The last argument asks for HTTP/3 by preference. It is copied to servers of all kinds, not
    // just the https ones, which is why PreferH3 is expected in each row.
    auto r = parseNameServer({c.text}, c.respectRules, true);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
    ASSERT_EQ(r->size(), 1u) << c.text;
    const auto& ns = r->front();
    EXPECT_EQ(ns.Net, c.net) << c.text;
    EXPECT_EQ(ns.Addr, c.addr) << c.text;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.text;
    EXPECT_EQ(ns.Params, c.params) << c.text;
    EXPECT_TRUE(ns.PreferH3) << c.text;
    // Parsing records the proxy by name and does not look up an adapter for it.
    EXPECT_EQ(ns.ProxyAdapter, nullptr) << c.text;
  }
}

TEST(NameServer, EveryResponseCodeWord) {
  for (const char* word : {"success", "format_error", "server_failure", "name_error", "not_implemented", "refused"}) {
    // The word after the scheme is carried through unchanged as the address; it is checked against
    // the known words but not turned into a number here.
    auto r = parseNameServer({std::string("rcode://") + word}, false, false);
    ASSERT_TRUE(r) << word << ": " << r.error().Text();
    EXPECT_EQ(r->front().Net, "rcode");
    EXPECT_EQ(r->front().Addr, word);
  }
}

TEST(NameServer, RefusalsNameTheIndex) {
  // The index counts from zero over the list as written. In the fourth row two equal servers
  // precede the bad one, yet the error says 2: merging duplicates does not shift the count.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"1.1.1.1", "sctp://1.1.1.1"}, "DNS NameServer[1] unsupport scheme: sctp"},
      {{"rcode://nonsense"}, "DNS NameServer[0] format error: unsupported RCode type: nonsense"},
      {{"ts://"}, "DNS NameServer[0] format error: missing Tailscale proxy name"},
      {{"8.8.8.8", "8.8.8.8", "udp://bad host"}, "DNS NameServer[2] format error: "},
      {{"1.1.1.1#%zz"}, "DNS NameServer[0] format error: invalid URL escape \"%zz\""},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseNameServer(in, false, false);
    ASSERT_FALSE(r) << want;
    // Some wanted texts are just the start of the message, because the tail comes from a
    // lower-level parser and is not pinned here.
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

TEST(NameServer, EqualServersOnceInFirstOrder) {
  // Servers are compared after parsing, so an implied port equals a written one: the fourth entry
  // repeats the first and the third repeats the second. A different proxy name or parameter makes
  // a different server, which leaves four of the six.
  auto r = parseNameServer({"tls://1.1.1.1", "8.8.8.8", "udp://8.8.8.8:53", "tls://1.1.1.1:853", "8.8.8.8#p",
                            "8.8.8.8#ecs=1.0.0.0/8"},
                           false, false);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Addr, "1.1.1.1:853");
  EXPECT_EQ((*r)[1].Addr, "8.8.8.8:53");
  EXPECT_EQ((*r)[2].ProxyName, "p");
  EXPECT_EQ((*r)[3].Params.at("ecs"), "1.0.0.0/8");
}

TEST(NameServer, OutboundsGetThePlainParser) {
  // The test registers nothing itself: the hook has to be in place already, as outbounds reach the
  // parser through it.
  ASSERT_TRUE(outbound::NameServerParseHook());
  // The hook takes the list alone, so an outbound cannot ask for rule routing or for HTTP/3; both
  // come out switched off.
  auto r = outbound::NameServerParseHook()({"1.1.1.1", "tls://dns.example#ecs=1.0.0.0/8"});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ProxyName, "") << "never \"RULES\"";
  EXPECT_FALSE((*r)[1].PreferH3);
  EXPECT_FALSE(outbound::NameServerParseHook()({"bogus://x"}));
}

// Takes a vector of pairs rather than a map because the order of the keys is part of what the
// policy tests check, and a sorted map would lose it.
RawPolicy policy(std::vector<std::pair<std::string, structure::Value>> entries) {
  RawPolicy p;
  for (auto& [k, v] : entries) p.Set(k, v);
  return p;
}

TEST_F(ConfigDNS, PolicyKeysKeepTheirOrder) {
  writeSites();
  auto p = policy({
      {"+.b.example", "1.1.1.1"},
      {"geosite:cn,GOOGLE", structure::Value::List{"tls://8.8.8.8", "8.8.4.4"}},
      {"a.example,*.c.example", "system"},
      {"rule-set:dom", "9.9.9.9"},
      {"Geosite:google", "1.0.0.1"},
  });
  // The first flag makes servers without a proxy follow the rules, the second leaves HTTP/3
  // preference off, as in parseNameServer.
  auto r = run(parseNameServerPolicy(p, providers(), true, false));
  ASSERT_TRUE(r) << r.error().Text();
  // Five keys become seven entries, because a comma splits a key: 1 + 2 + 2 + 1 + 1. The indexes
  // below follow from this, so a key added in the middle moves all later ones.
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ((*r)[0].Domain, "+.b.example");
  EXPECT_EQ((*r)[0].Matcher, nullptr);
  EXPECT_EQ((*r)[0].NameServers.front().ProxyName, "RULES");

  // Two site lists after one prefix: two matchers, empty domains, one shared server list.
  for (int i : {1, 2}) {
    EXPECT_EQ((*r)[i].Domain, "");
    ASSERT_NE((*r)[i].Matcher, nullptr);
    ASSERT_EQ((*r)[i].NameServers.size(), 2u);
    EXPECT_EQ((*r)[i].NameServers[0].Addr, "8.8.8.8:853");
  }
  EXPECT_TRUE((*r)[1].Matcher->MatchDomain("www.cn.test"));
  // Shows that the two lists were not merged: the name belongs to GOOGLE, whose matcher is the
  // next entry.
  EXPECT_FALSE((*r)[1].Matcher->MatchDomain("g.test"));
  EXPECT_TRUE((*r)[2].Matcher->MatchDomain("g.test"));

  // A comma splits plain patterns as well, and both halves receive the servers given for the key.
  EXPECT_EQ((*r)[3].Domain, "a.example");
  EXPECT_EQ((*r)[4].Domain, "*.c.example");
  EXPECT_EQ((*r)[4].NameServers.front().Net, "system");
  EXPECT_EQ((*r)[5].Domain, "");
  ASSERT_NE((*r)[5].Matcher, nullptr);
  // Policy entries ask a rule set by host name alone, and the matcher passes the question on to
  // the provider's Match.
  EXPECT_TRUE((*r)[5].Matcher->MatchDomain("in.set"));
  EXPECT_FALSE((*r)[5].Matcher->MatchDomain("out.set"));
  ASSERT_NE((*r)[6].Matcher, nullptr) << "the prefix is read in any case";
  EXPECT_TRUE((*r)[6].Matcher->MatchDomain("g.test"));
}

TEST_F(ConfigDNS, PolicyRefusals) {
  // The site file has to exist, so that "geosite:nope" fails for want of the list and not for want
  // of the file.
  writeSites();
  // One bad entry refuses the whole policy even after a good one, as "a..b" after "ok.example"
  // shows. In "rule-set:dom,ips" the first set is acceptable and the second is not, so the check
  // is made for each name and not just the first.
  const std::pair<RawPolicy, std::string> cases[] = {
      {policy({{"ok.example", "1.1.1.1"}, {"a..b", "1.1.1.1"}}), "DNS ResoverRule invalid domain: a..b"},
      {policy({{"rule-set:nope", "1.1.1.1"}}), "not found rule-set: nope"},
      {policy({{"rule-set:dom,ips", "1.1.1.1"}}), "rule provider type error, except domain,actual IPCIDR"},
      {policy({{"a.example", "bogus://x"}}), "DNS NameServer[0] unsupport scheme: bogus"},
      {policy({{"a.example", structure::Value::Map{}}}), "value format error, must be string or array"},
      {policy({{"geosite:nope", "1.1.1.1"}}), "load GeoSite data error, "},
  };
  for (const auto& [p, want] : cases) {
    auto r = run(parseNameServerPolicy(p, providers(), false, false));
    ASSERT_FALSE(r) << want;
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
}

TEST_F(ConfigDNS, FromADocument) {
  auto raw = UnmarshalRawConfig(R"(
dns:
  enable: true
  nameserver: [1.1.1.1, "tls://dns.example#Proxy A"]
  nameserver-policy:
    "z.example": 8.8.8.8
    "+.a.example": [tcp://9.9.9.9, 1.1.1.1]
    "m.example,n.example": system
hosts:
  router.lan: 192.168.1.1
)");
  ASSERT_TRUE(raw) << raw.error().Text();
  auto d = parse(*raw);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->Enable);
  ASSERT_EQ(d->NameServer.size(), 2u);
  EXPECT_EQ(d->NameServer[1].ProxyName, "Proxy A");
  // Three keys are written, and the one with a comma counts twice.
  ASSERT_EQ(d->NameServerPolicy.size(), 4u);
  EXPECT_EQ(d->NameServerPolicy[0].Domain, "z.example") << "the written order, not the sorted one";
  EXPECT_EQ(d->NameServerPolicy[1].Domain, "+.a.example");
  ASSERT_EQ(d->NameServerPolicy[1].NameServers.size(), 2u);
  EXPECT_EQ(d->NameServerPolicy[1].NameServers[0].Net, "tcp");
  EXPECT_EQ(d->NameServerPolicy[2].Domain, "m.example");
  EXPECT_EQ(d->NameServerPolicy[3].Domain, "n.example");
  EXPECT_EQ(d->DefaultNameserver.size(), 4u) << "defaults kept beside the keys given";
}

TEST_F(ConfigDNS, DefaultsParse) {
  auto raw = DefaultRawConfig();
  auto d = parse(raw);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_FALSE(d->Enable);
  EXPECT_EQ(d->EnhancedMode, raw.DNS.EnhancedMode);
  // Equal servers would be merged, so matching sizes also mean that the default list holds no
  // duplicates.
  EXPECT_EQ(d->NameServer.size(), raw.DNS.NameServer.size());
  ASSERT_EQ(d->DefaultNameserver.size(), 4u);
  EXPECT_EQ(d->DefaultNameserver[0].Addr, "114.114.114.114:53");
  // The prefix is kept as written, with the host bits of its address, and not reduced to the
  // network address.
  EXPECT_EQ(d->FakeIPRange, *Prefix::Parse("198.18.0.1/16")) << "kept whatever the mode";
  EXPECT_EQ(d->FakeIPPool, nullptr) << "pools only in fake-ip mode";
  EXPECT_EQ(d->FakeIPSkipper, nullptr);
  EXPECT_EQ(d->FakeIPTTL, 0);
  // The default configuration has the GeoIP filter switched on but no fallback servers, so no
  // filter is built and no database is needed.
  EXPECT_TRUE(d->FallbackIPFilter.empty());
}

TEST_F(ConfigDNS, BlockRefusals) {
  struct refusal {
    // Changes a fresh default configuration in place, so a case states just what differs from a
    // block that would parse.
    std::function<void(RawDNS&)> change;
    std::string want;
  };
  const refusal cases[] = {
      {[](RawDNS& d) {
         // Both changes are needed: the defaults leave DNS off, and the refusal is tied to its
         // being turned on.
         d.Enable = true;
         d.NameServer.clear();
       },
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {[](RawDNS& d) { d.RespectRules = true; },
       "if \xE2\x80\x9Crespect-rules\xE2\x80\x9D is turned on, \xE2\x80\x9Cproxy-server-nameserver\xE2\x80\x9D cannot "
       "be empty"},
      {[](RawDNS& d) { d.ProxyServerNameserverPolicy = policy({{"a.example", "1.1.1.1"}}); },
       "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
      {[](RawDNS& d) { d.DefaultNameserver.clear(); }, "default nameserver should have at least one nameserver"},
      {[](RawDNS& d) { d.DefaultNameserver = {"1.1.1.1", "https://dns.example/dns-query"}; },
       "default nameserver should be pure IP"},
      {[](RawDNS& d) { d.DefaultNameserver = {"dns.example"}; }, "default nameserver should be pure IP"},
      {[](RawDNS& d) { d.FakeIPRange = "fc00::/64"; }, "dns.fake-ip-range must be a IPv4 prefix"},
      {[](RawDNS& d) { d.FakeIPRange = "198.18.0.0"; }, "invalid prefix \"198.18.0.0\""},
      {[](RawDNS& d) { d.FakeIPRange6 = "10.0.0.0/8"; }, "dns.fake-ip-range6 must be a IPv6 prefix"},
      {[](RawDNS& d) { d.FakeIPRange6 = "fc00::"; }, "dns.fake-ip-range6 must be a IPv6 prefix"},
      {[](RawDNS& d) {
         // The IPv6 range is empty by default, so clearing the IPv4 one leaves the mode with
         // nothing to allocate from.
         d.EnhancedMode = constant::DNSMode::FakeIP;
         d.FakeIPRange.clear();
       },
       "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
      {[](RawDNS& d) {
         // The prefix itself is well formed, so the error comes from building the pool, which
         // takes fake-ip mode. A /30 spans just four addresses, too few for one.
         d.EnhancedMode = constant::DNSMode::FakeIP;
         d.FakeIPRange = "198.18.0.0/30";
       },
       "ipnet don't have valid ip"},
      {[](RawDNS& d) {
         // Filter lists are read only when there are fallback servers. GeoIP is switched off here
         // and in the next two cases because its database is absent and its load error would hide
         // the one wanted.
         d.Fallback = {"8.8.8.8"};
         d.FallbackFilter.GeoIP = false;
         d.FallbackFilter.IPCIDR = {"1.0.0.0/8", "nope"};
       },
       "DNS FallbackIP[1] format error: "},
      {[](RawDNS& d) {
         d.Fallback = {"8.8.8.8"};
         d.FallbackFilter.GeoIP = false;
         d.FallbackFilter.Domain = {"a.example", "a..b"};
       },
       "DNS FallbackDomain[1] format error: invalid domain"},
      {[](RawDNS& d) {
         d.Fallback = {"8.8.8.8"};
         d.FallbackFilter.GeoIP = false;
         d.FallbackFilter.GeoSite = {"nope"};
       },
       "DNS FallbackGeosite[0] format error: "},
      {[](RawDNS& d) {
         d.Fallback = {"8.8.8.8"};
         // GeoIP stays on here, and a country code needs the database, which is neither in the
         // home directory nor to be had from the refused URLs.
         d.FallbackFilter.GeoIPCode = "US";
       },
       "load GeoIP dns fallback filter error, "},
  };
  for (const auto& c : cases) {
    // Starting from the defaults again keeps one case's change from causing the refusal expected
    // of the next.
    auto raw = DefaultRawConfig();
    c.change(raw.DNS);
    auto d = parse(raw);
    ASSERT_FALSE(d) << c.want;
    EXPECT_TRUE(d.error().Text().starts_with(c.want)) << d.error().Text();
  }
}

TEST_F(ConfigDNS, DefaultNameserversByAddressPass) {
  auto raw = DefaultRawConfig();
  raw.DNS.RespectRules = true;
  // Respecting the rules demands this list. A host name is allowed in it, while the default list
  // below accepts servers given by address.
  raw.DNS.ProxyServerNameserver = {"tls://dns.example"};
  raw.DNS.DirectNameServer = {"system"};
  // "system" passes though it carries no address, and an IPv6 literal counts as one in its URL
  // brackets.
  raw.DNS.DefaultNameserver = {"tls://1.1.1.1", "https://[2001:db8::1]/dns-query", "system", "tcp://8.8.8.8:53"};
  auto d = parse(raw);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_EQ(d->DefaultNameserver.size(), 4u);
  EXPECT_EQ(d->DefaultNameserver[1].Addr, "https://[2001:db8::1]:443/dns-query");
  // Only the main lists follow the rules.
  EXPECT_EQ(d->NameServer.front().ProxyName, "RULES");
  EXPECT_EQ(d->ProxyServerNameserver.front().ProxyName, "");
  EXPECT_EQ(d->DirectNameServer.front().ProxyName, "");
  EXPECT_EQ(d->DefaultNameserver.front().ProxyName, "");
}

TEST_F(ConfigDNS, FakeIPModeBuildsPoolsAndBlacklist) {
  auto raw = DefaultRawConfig();
  raw.DNS.EnhancedMode = constant::DNSMode::FakeIP;
  raw.DNS.FakeIPRange6 = "fdfe:dcba:9876::/64";
  raw.DNS.FakeIPTTL = 7;
  // One entry for each kind of matcher: a pattern, a site list and a rule set, here a classical
  // one, which the filter accepts beside domain sets.
  raw.DNS.FakeIPFilter = {"+.lan", "geosite:cn", "rule-set:mixed"};
  // The two servers given by name have their names added to the filter, so that looking them up
  // yields real addresses. The one given by address adds nothing.
  raw.DNS.Fallback = {"tls://dot.example", "8.8.8.8", "https://doh.example/dns-query"};
  raw.DNS.FallbackFilter.GeoIP = false;
  writeSites();
  auto d = parse(raw, providers());
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_NE(d->FakeIPPool, nullptr);
  // The gateway is the first host address of the range, also for the IPv6 pool, whose prefix was
  // written with no host bits.
  EXPECT_EQ(d->FakeIPPool->Gateway(), ip("198.18.0.1"));
  ASSERT_NE(d->FakeIPPool6, nullptr);
  EXPECT_EQ(d->FakeIPPool6->Gateway(), ip("fdfe:dcba:9876::1"));
  EXPECT_EQ(d->FakeIPTTL, 7);
  ASSERT_NE(d->FakeIPSkipper, nullptr);
  const auto& s = *d->FakeIPSkipper;
  EXPECT_EQ(s.Mode, constant::FilterMode::BlackList);
  // GeoSite and rule-set matchers first, the patterns (the fallback servers' names among them) last.
  ASSERT_EQ(s.Host.size(), 3u);
  // The names are covered in turn by "+.lan", the cn list, the mixed rule set and, for the last
  // two, the fallback servers.
  for (const char* skipped : {"printer.lan", "www.cn.test", "c.set", "dot.example", "doh.example"}) {
    EXPECT_TRUE(s.ShouldSkipped(skipped)) << skipped;
  }
  for (const char* faked : {"www.example", "8.8.8.8", "g.test"}) EXPECT_FALSE(s.ShouldSkipped(faked)) << faked;
}

TEST_F(ConfigDNS, FakeIPRuleFilter) {
  auto raw = DefaultRawConfig();
  raw.DNS.EnhancedMode = constant::DNSMode::FakeIP;
  raw.DNS.FakeIPFilterMode = constant::FilterMode::Rule;
  // Lines are tried from the top and the first match decides, so the closing MATCH line has to
  // stay last. Actions are accepted in any case.
  raw.DNS.FakeIPFilter = {"DOMAIN-SUFFIX,lan,REAL-IP", "domain-keyword,fake,Fake-IP", "MATCH,real-ip"};
  auto d = parse(raw);
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_NE(d->FakeIPSkipper, nullptr);
  const auto& rules = d->FakeIPSkipper->Rules;
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0]->Adapter(), "real-ip") << "the action is stored in lower case";
  EXPECT_EQ(rules[1]->Adapter(), "fake-ip");
  EXPECT_EQ(rules[2]->RuleType(), constant::RuleType::MATCH);
  EXPECT_TRUE(d->FakeIPSkipper->Host.empty());
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("printer.lan"));
  // The keyword line is hit before the catch-all; were the order ignored, MATCH would have this
  // name skipped.
  EXPECT_FALSE(d->FakeIPSkipper->ShouldSkipped("a.fake.example"));
  EXPECT_TRUE(d->FakeIPSkipper->ShouldSkipped("www.example")) << "the last line catches the rest";

  // An error quotes the line as written but the action in lower case, so "DIRECT" appears in the
  // brackets and 'direct' after them.
  const std::pair<std::string, std::string> refused[] = {
      {"DOMAIN,a.example,DIRECT",
       "dns.fake-ip-filter[0] [DOMAIN,a.example,DIRECT] error: invalid action 'direct', must be 'fake-ip' or "
       "'real-ip'"},
      {"IP-CIDR,1.2.3.0/24,fake-ip",
       "dns.fake-ip-filter[0] [IP-CIDR,1.2.3.0/24,fake-ip] error: rule type 'IP-CIDR' not supported, only "
       "domain-based rules allowed"},
      {"RULE-SET,nope,fake-ip", "dns.fake-ip-filter[0] [RULE-SET,nope,fake-ip] error: rule-set 'nope' not found"},
      {"RULE-SET,ips,fake-ip",
       "dns.fake-ip-filter[0] [RULE-SET,ips,fake-ip] error: rule-set behavior is IPCIDR, must be domain or "
       "classical"},
      {"BOGUS,x,fake-ip", "dns.fake-ip-filter[0] [BOGUS,x,fake-ip] error: unsupported rule type: BOGUS"},
  };
  for (const auto& [line, want] : refused) {
    // Each line is parsed as a list of its own, hence index 0 in all the wanted texts, which are
    // compared whole.
    auto r = run(parseFakeIPRules({line}, providers()));
    ASSERT_FALSE(r) << line;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST_F(ConfigDNS, FallbackFilter) {
  auto raw = DefaultRawConfig();
  // Without a fallback server the filter settings below would not be looked at.
  raw.DNS.Fallback = {"tls://8.8.8.8"};
  raw.DNS.FallbackFilter.GeoIPCode = "lan";  // the local networks need no database
  raw.DNS.FallbackFilter.IPCIDR = {"240.0.0.0/4", "2001:db8::/32"};
  raw.DNS.FallbackFilter.Domain = {"+.google.example"};
  auto d = parse(raw);
  ASSERT_TRUE(d) << d.error().Text();
  // Two prefixes of different families share one matcher, so there is the GeoIP filter and one
  // prefix set.
  ASSERT_EQ(d->FallbackIPFilter.size(), 2u);
  // GeoIP first, in its fallback form: a local answer keeps, any other is replaced.
  EXPECT_FALSE(d->FallbackIPFilter[0]->MatchIp(ip("192.168.1.1")));
  EXPECT_TRUE(d->FallbackIPFilter[0]->MatchIp(ip("1.2.3.4")));
  EXPECT_TRUE(d->FallbackIPFilter[1]->MatchIp(ip("240.1.2.3")));
  EXPECT_TRUE(d->FallbackIPFilter[1]->MatchIp(ip("2001:db8::5")));
  EXPECT_FALSE(d->FallbackIPFilter[1]->MatchIp(ip("1.2.3.4")));
  ASSERT_EQ(d->FallbackDomainFilter.size(), 1u);
  // A "+." pattern covers the bare name as well as the names below it, and case is ignored; the
  // parent "example" stays outside.
  EXPECT_TRUE(d->FallbackDomainFilter[0]->MatchDomain("google.example"));
  EXPECT_TRUE(d->FallbackDomainFilter[0]->MatchDomain("www.GOOGLE.example"));
  EXPECT_FALSE(d->FallbackDomainFilter[0]->MatchDomain("example"));

  // The filter settings are left filled in, so the empty results come from the missing servers
  // alone.
  raw.DNS.Fallback.clear();
  d = parse(raw);
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_TRUE(d->FallbackIPFilter.empty()) << "no fallback servers, no filter";
  EXPECT_TRUE(d->FallbackDomainFilter.empty());
}

TEST_F(ConfigDNS, SharedListParsers) {
  auto rp = providers();
  // The prefixes are read in any case, and one "rule-set:" may list several sets, each of which
  // gets its own matcher in the written order.
  auto ips = run(parseIPCIDR({"10.0.0.0/8", "GEOIP:lan", "rule-set:ips,mixed", "fc00::/7"}, nullptr, "sniffer", rp));
  ASSERT_TRUE(ips) << ips.error().Text();
  ASSERT_EQ(ips->size(), 4u) << "geoip, two rule sets, then the one prefix set";
  EXPECT_TRUE((*ips)[0]->MatchIp(ip("192.168.0.1")));
  EXPECT_TRUE((*ips)[1]->MatchIp(ip("9.9.9.9")));
  EXPECT_TRUE((*ips)[2]->MatchIp(ip("8.8.4.4")));
  // Both plain prefixes end up in this last matcher, though they were written first and last.
  EXPECT_TRUE((*ips)[3]->MatchIp(ip("10.1.2.3")));
  EXPECT_TRUE((*ips)[3]->MatchIp(ip("fd00::1")));
  EXPECT_FALSE((*ips)[3]->MatchIp(ip("11.0.0.1")));

  auto doms = run(parseDomain({"+.a.example", "rule-set:dom", "b.example"}, nullptr, "sniffer", rp));
  ASSERT_TRUE(doms) << doms.error().Text();
  // The rule set comes first although it was written second, and the two patterns around it are
  // gathered into one matcher.
  ASSERT_EQ(doms->size(), 2u);
  EXPECT_TRUE((*doms)[0]->MatchDomain("in.set"));
  EXPECT_TRUE((*doms)[1]->MatchDomain("x.a.example"));
  EXPECT_TRUE((*doms)[1]->MatchDomain("b.example"));
  // A pattern without a wildcard covers its own name and nothing below it.
  EXPECT_FALSE((*doms)[1]->MatchDomain("c.b.example"));

  auto none = run(parseDomain({}, nullptr, "sniffer", rp));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  const std::pair<std::vector<std::string>, std::string> ipRefusals[] = {
      {{"rule-set:dom"}, "rule provider type error, except ipcidr,actual Domain"},
      {{"rule-set:gone"}, "not found rule-set: gone"},
      {{"300.0.0.0/8"}, ""},
  };
  for (const auto& [in, want] : ipRefusals) {
    auto r = run(parseIPCIDR(in, nullptr, "sniffer", rp));
    ASSERT_FALSE(r) << in.front();
    EXPECT_TRUE(r.error().Text().starts_with(want)) << r.error().Text();
  }
  auto bad = run(parseDomain({"a..b"}, nullptr, "sniffer", rp));
  ASSERT_FALSE(bad);
  // The shared parser gives the bare reason, with no index or list name, unlike the refusals of
  // the fallback filter above.
  EXPECT_EQ(bad.error().Text(), "invalid domain");
}

}  // namespace
}  // namespace korvel::config
