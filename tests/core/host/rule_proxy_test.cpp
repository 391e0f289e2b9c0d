// Rule lookups through the chosen proxy: a loopback unbound serves DNS over HTTPS behind a microsocks node.
// In-process: the resolver cache with a test clock (reuse, rebuild after its age with the old connection
// dropped, least-recently-used eviction). Against the real core: a name asked on the mixed port is resolved
// through the node, never by the local resolver (a dnsmasq that logs its queries), and the page still arrives.
#include "core/host/rule_proxy.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/korvel/dns/unbound.h"
#include "tests/korvel/transport/harvelin/fixture.h"
#include "tests/support/await.h"
#include "tests/support/nginx.h"
#include "tests/support/core_process.h"
#include "tests/support/shell.h"

namespace tarvolen::core {
namespace {

// OpenSSL's per-thread state is set up before any test thread exists (else LSan reports it).
const bool sslReady = [] {
  OPENSSL_init_ssl(0, nullptr);
  RAND_status();
  return true;
}();

using testsupport::lowFreePort;
using testsupport::readFile;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

using testsupport::await;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  // The condition is tried once more after the deadline, so it is evaluated even with a limit of
  // zero, and a late success during the last sleep still counts.
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

ProxyPtr socksProxy(const std::string& name, int port) {
  // The node goes through the parser used for configuration entries instead of being built by
  // hand. A parse failure is recorded as a test failure and gives a null pointer, which callers do
  // not check.
  auto entry = korvel::structure::FromYAML(
      YAML::Load("{name: " + name + ", type: socks5, server: 127.0.0.1, port: " + std::to_string(port) + "}"));
  auto p = korvel::adapter::ParseProxy(*entry);
  EXPECT_TRUE(p.has_value()) << p.error().Text();
  return p ? *p : nullptr;
}

// microsocks in a mount namespace of its own whose /etc/hosts knows a.test (so its own lookups of the test's
// names never reach a real resolver), logging every connection it makes.
struct socksNode {
  korvel::harveltest::TempDir dir{"rule-proxy-node"};
  uint16_t port = lowFreePort();
  testsupport::PeerProcess p;
  bool ready = false;
  socksNode() {
    std::ofstream(dir.path + "/hosts") << "127.0.0.1 localhost\n127.0.0.1 a.test\n";
    // The bind mount stays inside the new mount namespace, so the machine's own /etc/hosts is
    // untouched. Creating one needs the matching privilege. With exec, microsocks takes the
    // shell's place, so stopping p stops the proxy itself.
    p.Start({"unshare", "-m", "sh", "-c",
             "mount --bind " + dir.path + "/hosts /etc/hosts && exec microsocks -i 127.0.0.1 -p " +
                 std::to_string(port) + " >" + dir.path + "/log 2>&1"});
    ready = testsupport::WaitListening("127.0.0.1", port);
  }
  std::string Log() const { return readFile(dir.path + "/log"); }
};

// Connections of the kernel's statistics that go to this port.
int trackedTo(int port) {
  int n = 0;
  korvel::statistic::DefaultManager().Range([&](const korvel::statistic::TrackerPtr& t) {
    if (t->Info()->Metadata->DstPort == port) ++n;
    return true;
  });
  return n;
}

class RuleProxyCache : public ::testing::Test {
 protected:
  // Both servers are started once for the suite, as the tests need no fresh state in them. What
  // does change per test, the clock and the added root certificate, is handled in the fixture
  // object and in SetUp and TearDown.
  static void SetUpTestSuite() {
    unbound_ = new korvel::dns::test::unboundPeer();
    node_ = new socksNode();
  }
  static void TearDownTestSuite() {
    delete node_;
    delete unbound_;
  }
  void SetUp() override {
    ASSERT_TRUE(korvel::dns::test::unboundPeer::Installed());
    ASSERT_TRUE(unbound_->Started() && node_->ready);
    // AddCertificate returns an error value, so false means success. Without unbound's root the
    // HTTPS lookups could not verify its certificate; TearDown takes it out again because the
    // store is shared by the process.
    ASSERT_FALSE(korvel::ca::AddCertificate(unbound_->RootPEM()));
  }
  void TearDown() override { korvel::ca::ResetCertificate(); }

  // The returned clock reads now_ through the fixture, so a test moves time by adding to it,
  // without sleeping. The cache is a local of the test body and so ends before the fixture does.
  RuleProxyResolvers::Clock clock() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_.load())); };
  }
  // Both endpoints point at the same unbound, so a lookup gets the same answer whichever of them
  // is used.
  RuleProxyURLs urls() const { return {unbound_->HTTPSURL(), unbound_->HTTPSURL()}; }

  std::atomic<int64_t> now_{1'800'000'000};
  static inline korvel::dns::test::unboundPeer* unbound_;
  static inline socksNode* node_;
};

TEST_F(RuleProxyCache, ResolverIsReusedWithinItsAgeAndRebuiltAfterWithTheOldConnectionDropped) {
  RuleProxyResolvers resolvers(urls(), clock());
  auto node = socksProxy("node", node_->port);
  auto ip = await(resolvers.Lookup(korvel::Context::Background(), "a.test", node));
  ASSERT_TRUE(ip.has_value()) << ip.error().Text();
  EXPECT_EQ(ip->String(), "10.1.2.3");
  EXPECT_NE(node_->Log().find("connected to 127.0.0.1:" + std::to_string(unbound_->https)), std::string::npos)
      << "the query went through the node: " << node_->Log();
  EXPECT_EQ(trackedTo(unbound_->https), 1) << "the DoH connection through the node is tracked and kept";

  const auto first = resolvers.Resolver(node);
  // The resolver is still reused at an age of 299 s; the one second added below makes it 300, and
  // it is replaced. The limit itself thus already counts as too old.
  now_ += 299;
  EXPECT_EQ(resolvers.Resolver(node), first);
  EXPECT_EQ(trackedTo(unbound_->https), 1);
  now_ += 1;
  const auto second = resolvers.Resolver(node);
  EXPECT_NE(second, first);
  // The count falls shortly after the rebuild, hence the wait. "first" is still in scope here, so
  // the connection must be dropped without the test letting go of the old resolver.
  EXPECT_TRUE(eventually([&] { return trackedTo(unbound_->https) == 0; })) << "the old resolver dropped it";

  // The new resolver works, and a proxy is a key by identity: an equal one gets a resolver of its own.
  ip = await(resolvers.Lookup(korvel::Context::Background(), "a.test", node));
  ASSERT_TRUE(ip.has_value()) << ip.error().Text();
  EXPECT_EQ(resolvers.Resolver(node), second);
  // This proxy has the same name, server and port as "node" but is another object, and that is
  // enough for a separate entry.
  EXPECT_NE(resolvers.Resolver(socksProxy("node", node_->port)), second);

  // A name the server does not know is the lookup's error, unchanged.
  auto missing = await(resolvers.Lookup(korvel::Context::Background(), "b.test", node));
  EXPECT_FALSE(missing.has_value());
}

TEST_F(RuleProxyCache, TheThirtyThirdProxyEvictsTheLeastRecentlyUsed) {
  RuleProxyResolvers resolvers(urls(), clock());
  std::vector<ProxyPtr> proxies;
  std::vector<ResolverPtr> built;
  // The <= makes one proxy more than fits: indices 0 to 32, of which the next loop uses 0 to 31 to
  // fill the cache. No lookup is made in this test, so port 1 needs no listener.
  for (int i = 0; i <= RuleProxyResolvers::kCapacity; ++i) proxies.push_back(socksProxy("p" + std::to_string(i), 1));
  for (int i = 0; i < RuleProxyResolvers::kCapacity; ++i) built.push_back(resolvers.Resolver(proxies[i]));
  // Without this use, entry 0 would be the oldest and the one to go. Touching it makes entry 1 the
  // oldest, which tells least recently used from first in, first out.
  EXPECT_EQ(resolvers.Resolver(proxies[0]), built[0]) << "used again: now the most recent";
  built.push_back(resolvers.Resolver(proxies[32]));
  EXPECT_EQ(resolvers.Resolver(proxies[0]), built[0]);
  EXPECT_EQ(resolvers.Resolver(proxies[32]), built[32]);
  // Entry 1 is left out here and asked for last: asking builds it anew in a full cache, which
  // would evict another entry and spoil the remaining checks.
  for (int i = 2; i < RuleProxyResolvers::kCapacity; ++i) EXPECT_EQ(resolvers.Resolver(proxies[i]), built[i]) << i;
  EXPECT_NE(resolvers.Resolver(proxies[1]), built[1]) << "the least recently used went";
}

TEST(RuleProxyURLs, EnvironmentReplacesTheBuiltInEndpoints) {
  // The lookup function reads a map instead of the process environment, so the cases do not depend
  // on how the test was started. It tells an absent name (nullopt) from an empty value.
  auto from = [](std::map<std::string, std::string> env) {
    return ruleProxyURLsFromEnv([env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  };
  auto builtIn = from({});
  EXPECT_EQ(builtIn.first, kRuleProxyDoHURL);
  EXPECT_EQ(builtIn.second, kRuleProxyDoHFallbackURL);
  EXPECT_NE(builtIn.first, builtIn.second);
  for (const auto& u : {builtIn.first, builtIn.second}) {
    auto host = u.substr(8, u.find('/', 8) - 8);
    EXPECT_TRUE(u.starts_with("https://") && u.ends_with("/dns-query") && korvel::IP::Parse(host)) << u;
  }
  auto set = from({{kRuleProxyDoHURLEnv, "https://127.0.0.1:1/dns-query"}, {kRuleProxyDoHFallbackURLEnv, ""}});
  EXPECT_EQ(set.first, "https://127.0.0.1:1/dns-query");
  EXPECT_EQ(set.second, kRuleProxyDoHFallbackURL) << "empty keeps the built-in value";
}

// The real core: its local resolver is a dnsmasq that answers a.test and logs every query.
class RuleProxyCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(korvel::dns::test::unboundPeer::Installed());
    ASSERT_TRUE(unbound_.Started() && node_.ready);
    const std::string d = dir_.path;
    fs::create_directories(d + "/www");
    std::ofstream(d + "/www/page.txt") << "page behind the node\n";
    web_ = lowFreePort();
    std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(d, testsupport::NginxFileServer(web_, d + "/www"));
    nginx_.Start({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"});
    dns_ = lowFreePort();
    // With --no-resolv and --no-hosts dnsmasq uses neither upstream servers nor the hosts file, so
    // a.test gets the address given here. As root it keeps that user; otherwise a harmless TTL
    // option fills the argument's place.
    dnsmasq_.Start({"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--bind-interfaces",
                    "--pid-file=", "--log-queries", "--log-facility=" + d + "/dnsmasq.log",
                    "--port=" + std::to_string(dns_), "--listen-address=127.0.0.1", "--address=/a.test/127.0.0.1",
                    ::geteuid() == 0 ? "--user=root" : "--local-ttl=1"});
    ASSERT_TRUE(testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_));
    char tmpl[] = "/tmp/core-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    mixed_ = lowFreePort();
    // The endpoints are passed in the core's environment when it starts, so its rule lookups go to
    // the local unbound instead of the built-in addresses.
    ASSERT_TRUE(core_.StartAndAccept(TARVOLEN_CORE_EXE, {std::string(kRuleProxyDoHURLEnv) + "=" + unbound_.HTTPSURL(),
                                                         std::string(kRuleProxyDoHFallbackURLEnv) + "=" +
                                                             unbound_.HTTPSURL()}));
  }
  void TearDown() override {
    core_.CloseSocket();
    core_.WaitExit();
    fs::remove_all(home_);
  }

  std::string call(const std::string& method, json::value data = nullptr) {
    auto r = core_.Call(method, std::move(data));
    if (!r) return "<no reply>";
    const auto& v = r->at("data");
    return v.is_string() ? std::string(v.get_string()) : json::serialize(v);
  }
  std::string call(const std::string& method, const std::string& data) {
    return call(method, json::value(json::string(data)));
  }
  std::string config() const {
    std::string root;
    std::istringstream pem(unbound_.RootPEM());
    // Each line of the certificate is indented by six spaces, deeper than its list item, so that
    // YAML keeps the whole PEM inside the literal block.
    for (std::string line; std::getline(pem, line);) root += "      " + line + "\n";
    const std::string local = "127.0.0.1:" + std::to_string(dns_);
    return "mixed-port: " + std::to_string(mixed_) + "\nlog-level: info\nipv6: false\n"
           "dns:\n  enable: true\n  ipv6: false\n  nameserver: [" + local + "]\n  default-nameserver: [" + local +
           "]\n"
           "tls:\n  custom-certifactes:\n    - |\n" + root +
           "proxies:\n  - {name: node, type: socks5, server: 127.0.0.1, port: " + std::to_string(node_.port) + "}\n"
           "rules:\n  - IP-CIDR,10.9.0.0/16,DIRECT\n  - MATCH,node\n";
  }
  std::string fetch() const {
    std::string out;
    // --socks5-hostname makes curl hand over the name unresolved, so resolving is left to the
    // core. A failed transfer gives empty or partial text, which the comparison with the page then
    // reports.
    FILE* p = ::popen(("curl -s --max-time 20 --socks5-hostname 127.0.0.1:" + std::to_string(mixed_) +
                       " http://a.test:" + std::to_string(web_) + "/page.txt 2>/dev/null")
                          .c_str(),
                      "r");
    if (!p) return out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
    return out;
  }
  std::string localQueries() const { return readFile(dir_.path + "/dnsmasq.log"); }

  korvel::dns::test::unboundPeer unbound_;
  socksNode node_;
  korvel::harveltest::TempDir dir_{"rule-proxy-core"};
  testsupport::PeerProcess nginx_, dnsmasq_;
  uint16_t web_ = 0, dns_ = 0, mixed_ = 0;
  std::string home_;
  // Declared last and so destroyed first: the core is gone before the servers and the folder it
  // uses.
  testsupport::CoreProcess core_;
};

TEST_F(RuleProxyCore, NameForAnIPRuleIsResolvedThroughTheChosenNode) {
  std::ofstream(home_ + "/config.yaml") << config();
  ASSERT_EQ(call("initVexlo", json::serialize(json::object{{"home-dir", home_}})), "true");
  ASSERT_EQ(call("setupConfig", std::string("{}")), "");
  ASSERT_EQ(call("startListener", true), "");

  EXPECT_EQ(fetch(), "page behind the node\n") << core_.Stdout();
  const auto nodeLog = node_.Log();
  EXPECT_NE(nodeLog.find("connected to 127.0.0.1:" + std::to_string(unbound_.https)), std::string::npos)
      << "the DoH query went through the node: " << nodeLog;
  EXPECT_NE(nodeLog.find("connected to a.test:" + std::to_string(web_)), std::string::npos) << nodeLog;
  EXPECT_EQ(localQueries().find("a.test"), std::string::npos) << localQueries();

  // Direct mode asks no rule, so the direct dial resolves the name locally: the local resolver does see it then.
  ASSERT_EQ(call("updateConfig", std::string(R"({"mode":"direct"})")), "");
  EXPECT_EQ(fetch(), "page behind the node\n");
  // The wait allows for dnsmasq writing its log after the page has arrived. Finding the name now
  // also proves that the earlier empty search was not due to a log that records nothing.
  EXPECT_TRUE(eventually([&] { return localQueries().find("a.test") != std::string::npos; })) << localQueries();
}

}  // namespace
}  // namespace tarvolen::core
