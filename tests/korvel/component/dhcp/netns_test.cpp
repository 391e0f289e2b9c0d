// A "dhcp://<interface>" nameserver against Debian's dnsmasq, in two network namespaces made by the test:
//
//   client ns: c0 10.78.0.2/24 ── veth ── s0 10.78.0.1/24 :server ns
//                                         lo 192.0.2.53 (dnsmasq answering DNS)
//                                         s0: dnsmasq in DHCP mode, offering 192.0.2.53 as DNS server
//
// The client side runs as this test program started again inside the client namespace, so that every thread
// of the kernel's runtime makes its sockets there.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "korvel/common/base/context.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/msg.h"
#include "tests/support/await.h"
#include "tests/support/peer_process.h"

namespace korvel::dns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::await;
using testsupport::start;

// OpenSSL's state (the DISCOVER's random id) is made on the main thread: made first on an io thread it would
// show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_crypto(0, nullptr), RAND_status(), true);

constexpr const char* kIfaceEnv = "TV_DHCP_NETNS_IFACE";

bool shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class DhcpNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kIfaceEnv)) GTEST_SKIP() << "the client side of this test runs in its own test";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (!shell("ip -V")) GTEST_SKIP() << "needs ip from iproute2";
    if (::access("/usr/sbin/dnsmasq", X_OK) != 0) GTEST_SKIP() << "needs dnsmasq";
    dir = (fs::temp_directory_path() / ("tvdhcp-" + std::to_string(::getpid()))).string();
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string nc = "ip -n " + client + " ", ns = "ip -n " + server + " ";
    const std::string steps[] = {
        "ip netns add " + client,
        "ip netns add " + server,
        "ip link add name c0 netns " + client + " type veth peer name s0 netns " + server,
        nc + "addr add 10.78.0.2/24 dev c0",
        ns + "addr add 10.78.0.1/24 dev s0",
        ns + "addr add 192.0.2.53/32 dev lo",
        nc + "link set lo up", nc + "link set c0 up", ns + "link set lo up", ns + "link set s0 up",
        nc + "route add 192.0.2.53/32 via 10.78.0.1 dev c0",
    };
    for (auto& step : steps) ASSERT_TRUE(shell(step)) << step;
    dhcp.Start({"ip", "netns", "exec", server, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--port=0",
                "--no-resolv", "--no-hosts", "--interface=s0", "--bind-interfaces",
                "--dhcp-range=10.78.0.50,10.78.0.99,255.255.255.0,1h", "--dhcp-option=6,192.0.2.53",
                "--dhcp-leasefile=" + dir + "/leases", "--no-ping", "--log-dhcp",
                "--log-facility=" + dir + "/dhcp.log", "--pid-file=", "--user=root"});
    dns.Start({"ip", "netns", "exec", server, "/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv",
               "--no-hosts", "--bind-interfaces", "--listen-address=192.0.2.53", "--port=53",
               "--host-record=h.test,10.1.2.4", "--host-record=h2.test,10.1.2.5", "--log-queries",
               "--log-facility=" + dir + "/dns.log", "--pid-file=", "--user=root"});
    for (int i = 0; i < 300 && !(started("dhcp.log") && started("dns.log")); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started("dhcp.log") && started("dns.log")) << "dnsmasq did not start";
  }
  void TearDown() override {
    dhcp.Stop();
    dns.Stop();
    if (!dir.empty()) {
      shell("ip netns del " + client);
      shell("ip netns del " + server);
      fs::remove_all(dir);
    }
  }
  bool started(const std::string& log) { return readFile(dir + "/" + log).find("started") != std::string::npos; }

  std::string client = "tvdhcp-c-" + std::to_string(::getpid());
  std::string server = "tvdhcp-s-" + std::to_string(::getpid());
  std::string dir;
  testsupport::PeerProcess dhcp, dns;
};

TEST_F(DhcpNetns, NameserverFromTheOfferQueriedFromTheInterface) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  ::setenv(kIfaceEnv, "c0", 1);
  int rc = std::system(("ip netns exec " + client + " " + self +
                        " --gtest_filter=DhcpNetnsClient.*").c_str());
  ::unsetenv(kIfaceEnv);
  EXPECT_EQ(rc, 0) << "the client side failed (its output is above)";
  const std::string dhcpLog = readFile(dir + "/dhcp.log"), dnsLog = readFile(dir + "/dns.log");
  EXPECT_EQ(countOf(dhcpLog, "DHCPDISCOVER(s0)"), 2u) << "one DISCOVER for each of the two nameservers\n" << dhcpLog;
  EXPECT_EQ(countOf(dhcpLog, "DHCPREQUEST"), 0u) << "no lease is taken";
  EXPECT_GE(countOf(dnsLog, "from 10.78.0.2"), 3u) << dnsLog;
  EXPECT_EQ(countOf(dnsLog, " from "), countOf(dnsLog, "from 10.78.0.2")) << "every query left by c0\n" << dnsLog;
}

// The client side, inside the client namespace.
class DhcpNetnsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* name = std::getenv(kIfaceEnv);
    if (!name) GTEST_SKIP() << "runs inside the namespaces that DhcpNetns makes";
    iface = name;
  }
  std::vector<NameServer> servers() const {
    NameServer ns;
    ns.Net = "dhcp";
    ns.Addr = iface;
    return {ns};
  }
  std::string iface;
};

std::string firstIPv4(const Result<std::vector<IP>>& r) {
  if (!r) return "error: " + r.error().Text();
  return r->empty() ? "none" : r->front().String();
}

TEST_F(DhcpNetnsClient, Queries) {
  // A query that gives up first gets its own error; the lookup it started goes on and serves the next one.
  auto c = transform(servers(), nullptr).front();
  auto [gone, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto early = await(c->ExchangeContext(gone, *NewQuery("h.test", TypeA)));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(ErrCanceled())) << early.error().Text();
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), 20s);
  auto reply = await(c->ExchangeContext(ctx, *NewQuery("h.test", TypeA)));
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(c->Address(), "udp://192.0.2.53:53") << "the offered server";

  // The kernel's resolver with the nameserver: two first queries at once share one lookup.
  Config cfg;
  cfg.NameServer = servers();
  auto r = NewResolver(cfg).Main;
  auto a = start(r->LookupIPv4(ctx, "h.test"));
  auto b = start(r->LookupIPv4(ctx, "h2.test"));
  EXPECT_EQ(firstIPv4(a.get()), "10.1.2.4");
  EXPECT_EQ(firstIPv4(b.get()), "10.1.2.5");
  stop();
}

}  // namespace
}  // namespace korvel::dns
