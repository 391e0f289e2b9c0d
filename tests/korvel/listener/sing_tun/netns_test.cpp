// The TUN in a network namespace of its own, with a veth to a second namespace where nginx and dnsmasq run. The
// outer test builds the namespaces and runs the inner tests inside the first one; both need root.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/component/fakeip/pool.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/service.h"
#include "korvel/listener/sing_tun/tun.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/listener/sing_tun/support.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"

namespace korvel::listener::sing_tun {
namespace {

// An outer test joins two network namespaces by a veth, starts nginx and dnsmasq in the second and
// runs its own binary again in the first with TV_TUN_INSIDE set. That inner run opens a real TUN
// once per stack, sends curl, dig and ping through it, and checks what remains in the routing
// tables after closing. The outer test judges it by exit status and by the number of passed tests,
// then compares the host's routing with a snapshot. The inner tests share one process, so each
// clears the DNS service and the enhancer it set before the next stack starts.
constexpr const char* kPeerAddr = "10.231.0.2";
constexpr size_t kBigFile = 10 << 20;

// Output and exit status of a shell command.
std::pair<int, std::string> sh(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return {-1, ""};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

std::string hostRouting() {
  return sh("ip rule; ip -6 rule; ip route show table all; ip -6 route show table all").second;
}

// Hands every flow to the kernel's tunnel and keeps the inbound name and destination it carried.
class forwardingTunnel final : public constant::Tunnel {
 public:
  explicit forwardingTunnel(constant::TunnelPtr t) : t_(std::move(t)) {}
  net::Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    // Noted before the hand-over, as the next line moves the metadata away. The record is then in
    // place before the client can get its answer, so the test may ask saw() right after curl or
    // dig returns.
    note(*m);
    co_await t_->HandleTCPConn(std::move(conn), std::move(m));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    note(*m);
    t_->HandleUDPPacket(std::move(p), std::move(m));
  }
  constant::NatTablePtr NatTable() const override { return t_->NatTable(); }
  std::map<std::string, constant::ProxyPtr> Proxies() const override { return t_->Proxies(); }
  bool saw(const std::string& inName, const std::string& remote) {
    std::lock_guard lk(mu_);
    for (const auto& [n, r] : seen_) {
      if (n == inName && r == remote) return true;
    }
    return false;
  }

 private:
  void note(const constant::Metadata& m) {
    std::lock_guard lk(mu_);
    seen_.emplace_back(m.InName, m.RemoteAddress());
  }
  constant::TunnelPtr t_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

// Missing privileges, a missing device node or missing namespace support skip the test. From the
// first namespace on it uses checks that do not return, so the clean-up at the end runs even when
// the setup or the inner run fails.
TEST(TunNamespaces, EachStackCarriesTheNamespacesTrafficAndLeavesTheHostAlone) {
  if (std::getenv("TV_TUN_INSIDE")) GTEST_SKIP() << "inner run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces and TUN devices";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  const std::string id = std::to_string(::getpid());
  // The process id keeps parallel runs apart. Interface names may have 15 characters on Linux:
  // with a pid of seven digits tvc1234567 has 10.
  const std::string core = "tvtc" + id, peer = "tvtp" + id, vc = "tvc" + id, vp = "tvp" + id;
  if (sh("ip netns add " + core).first != 0) GTEST_SKIP() << "network namespaces are not available";
  // Taken before the veth pair exists: its ends are made in the host's namespace and then moved
  // out, so anything they leave behind would show in the comparison.
  const std::string before = hostRouting();
  const std::string setup =
      "ip netns add " + peer + " && ip link add " + vc + " type veth peer name " + vp + " && ip link set " + vc +
      " netns " + core + " && ip link set " + vp + " netns " + peer + " && ip -n " + core + " addr add 10.231.0.1/24 dev " +
      vc + " && ip -n " + core + " link set " + vc + " up && ip -n " + core + " link set lo up && ip -n " + peer +
      " addr add " + kPeerAddr + "/24 dev " + vp + " && ip -n " + peer + " link set " + vp + " up && ip -n " + peer +
      " link set lo up && ip -n " + core + " route add default via " + kPeerAddr +
      " && ip netns exec " + core + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'";
  auto [rc, out] = sh(setup);
  const auto dir = std::filesystem::temp_directory_path() / ("tvtun" + id);
  std::filesystem::create_directories(dir);
  {
    std::ofstream big(dir / "big", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (size_t i = 0; i < kBigFile / chunk.size(); ++i) big << chunk;
    std::ofstream conf(dir / "nginx.conf");
    conf << testsupport::NginxConf(dir.string(), std::string("  server {\n    listen ") + kPeerAddr +
                                                     ":8080;\n    root " + dir.string() + ";\n  }\n");
  }
  if (rc == 0) {
    testsupport::PeerProcess nginx{{"ip", "netns", "exec", peer, "/usr/sbin/nginx", "-c", (dir / "nginx.conf").string()}};
    // With --no-resolv and --no-hosts dnsmasq has no upstream and knows little beyond peer.test.
    // It listens on 5353 because port 53 is hijacked by the TUN and would not reach it.
    testsupport::PeerProcess dnsmasq{{"ip", "netns", "exec", peer, "/usr/sbin/dnsmasq", "--keep-in-foreground",
                                      "--no-resolv", "--no-hosts", "--bind-interfaces", "--pid-file=",
                                      "--log-facility=/dev/null", "--port=5353", std::string("--listen-address=") + kPeerAddr,
                                      "--host-record=peer.test,10.9.9.9", "--user=root"}};
    auto inner = sh("ip netns exec " + core + " env TV_TUN_INSIDE=1 /proc/" + id +
                    "/exe --gtest_filter='*TunInside.*' --gtest_color=no");
    EXPECT_EQ(inner.first, 0) << inner.second;
    // Exit status 0 is not enough: a run whose tests were skipped, or whose filter matched none,
    // also ends with 0. The three are the stacks of the inner suite, so a change there has to be
    // repeated here.
    EXPECT_NE(inner.second.find("[  PASSED  ] 3 tests"), std::string::npos) << inner.second;
  } else {
    ADD_FAILURE() << "namespace setup failed: " << out;
  }
  sh("ip netns del " + core + "; ip netns del " + peer);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(hostRouting(), before) << "the host's routes and rules changed";
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One A answer from dig, or the failure text.
std::string dig(const std::string& args) { return sh("dig +short +time=3 +tries=1 " + args).second; }

class TunInside : public ::testing::TestWithParam<constant::TUNStack> {};

TEST_P(TunInside, WebDnsAndPingsThroughTheTun) {
  if (!std::getenv("TV_TUN_INSIDE")) GTEST_SKIP() << "runs inside the namespaces TunNamespaces makes";
  korvel::tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
  korvel::tunnel::UpdateRules({}, {}, {});
  korvel::tunnel::OnRunning();
  // The kernel's own DNS service in fake-IP mode, over dnsmasq for what the pool does not answer.
  auto pool = fakeip::Pool::New(*Prefix::Parse("198.18.0.0/16"), 1000, false);
  ASSERT_TRUE(pool);
  auto enhancer = dns::NewEnhancer(false, constant::DNSMode::FakeIP, *pool, nullptr, nullptr, 1, true);
  resolver::SetActiveEnhancer(enhancer);
  dns::Config dc;
  dns::NameServer ns;
  ns.Addr = std::string(kPeerAddr) + ":5353";
  dc.NameServer = {ns};
  resolver::SetDnsService(dns::NewService(dns::NewResolver(dc).Main, enhancer));
  auto rec = std::make_shared<forwardingTunnel>(korvel::tunnel::Tunnel());
  tarvolen::test::logLines logs;

  Tun t;
  t.Enable = true;
  t.Stack = GetParam();
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.DNSHijack = {"any:53"};
  t.Inet4Address = {*Prefix::Parse("172.19.0.1/30")};
  auto l = New(t, rec);
  ASSERT_TRUE(l) << l.error().Text();

  std::string got;
  for (int i = 0; i < 20; ++i) {  // nginx may still be starting
    got = sh(std::string("curl -s -o /dev/null -w '%{size_download}' --max-time 30 http://") + kPeerAddr + ":8080/big").second;
    if (got == std::to_string(kBigFile)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(got, std::to_string(kBigFile));
  // The peer is on the veth's own subnet and could be reached without the TUN; the record proves
  // that the download went through it.
  EXPECT_TRUE(rec->saw("DEFAULT-TUN", std::string(kPeerAddr) + ":8080"));

  // Port 5353 is not hijacked: dnsmasq answers through the tunnel.
  EXPECT_EQ(dig(std::string("@") + kPeerAddr + " -p 5353 peer.test"), "10.9.9.9\n");
  EXPECT_TRUE(rec->saw("DEFAULT-TUN", std::string(kPeerAddr) + ":5353"));
  // Port 53 anywhere, and the TUN's own DNS address, are answered by the kernel's DNS from its fake-IP pool.
  const std::string a = trimmed(dig("@172.19.0.2 a.test"));
  // dnsmasq listens on 5353 alone, so an answer on the peer's port 53 can come from the hijack
  // only. This query goes over TCP, the one above over UDP.
  const std::string b = trimmed(dig(std::string("+tcp @") + kPeerAddr + " b.test"));
  for (const auto& [name, text] : {std::pair{"a.test", a}, std::pair{"b.test", b}}) {
    auto ip = IP::Parse(text);
    ASSERT_TRUE(ip) << name << ": " << text;
    EXPECT_TRUE(Prefix::Parse("198.18.0.0/16")->Contains(*ip)) << text;
    // The reverse lookup ties each address to its own name, which a check of the range alone would
    // not.
    EXPECT_EQ(enhancer->FindHostByIP(*ip).first, name);
  }

  EXPECT_EQ(sh("ping -c 1 -W 3 172.19.0.2").first, 0);
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) { return s.find("using fake ping echo") != std::string::npos; }));
  // A fake IP leads nowhere real: only the fake echo can answer it.
  EXPECT_EQ(sh("ping -c 1 -W 3 " + a).first, 0);
  EXPECT_EQ(sh(std::string("ping -c 1 -W 3 ") + kPeerAddr).first, 0);
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) { return s.find("using DIRECT") != std::string::npos; }));

  // The monitor sees the main table lose its default route.
  std::string route = sh("ip route show table main default").second;
  while (!route.empty() && (route.back() == '\n' || route.back() == ' ')) route.pop_back();
  ASSERT_FALSE(route.empty());
  EXPECT_EQ(sh("ip route del " + route).first, 0);
  EXPECT_TRUE(logs.WaitFor([](const std::string& s) { return s.find("[TUN] default interface lost by monitor") != std::string::npos; }));
  auto back = sh("ip route replace " + route);
  EXPECT_EQ(back.first, 0) << back.second;

  EXPECT_FALSE((*l)->Close());
  // 2022 is the routing table and 9000 the rule index the TUN uses by default. Close has to have
  // removed both by the time it returns, as there is no waiting here.
  auto left = platform::tun::CountLeftovers(2022, 9000);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Routes, 0u);
  EXPECT_EQ(left->Rules, 0u);
  // The device may go a little after Close returns, so it gets up to 2 s (100 times 20 ms). The
  // next TUN takes the same name and needs it free.
  for (int i = 0; i < 100 && ::if_nametoindex("Kalvo") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(::if_nametoindex("Kalvo"), 0u) << "the device is gone";

  // A device removed behind the TUN's back: Close still takes its rules away.
  auto again = New(t, rec);
  ASSERT_TRUE(again) << again.error().Text();
  // The kernel drops the routes of a deleted link, but policy rules do not hang on it and stay
  // until Close removes them.
  EXPECT_EQ(sh("ip link del Kalvo").first, 0);
  (*again)->Close();
  left = platform::tun::CountLeftovers(2022, 9000);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Rules, 0u);
  EXPECT_EQ(left->Routes, 0u);

  // Strict routing: the family the device has no address for becomes unreachable, and only while it runs.
  auto strict = t;
  strict.StrictRoute = true;
  auto s = New(strict, rec);
  ASSERT_TRUE(s) << s.error().Text();
  // Rule 9003 lies three above the base of 9000. The device has an IPv4 address alone, so the rule
  // appears for IPv6 and the IPv4 list stays empty.
  EXPECT_NE(sh("ip -6 rule show priority 9003").second.find("unreachable"), std::string::npos);
  EXPECT_EQ(sh("ip -4 rule show priority 9003").second, "");
  const auto blocked = sh("ping -6 -c 1 -W 1 2001:db8::1");
  EXPECT_NE(blocked.first, 0);
  // The text tells a refusal by the rule from a ping that merely timed out.
  EXPECT_NE(blocked.second.find("unreachable"), std::string::npos) << blocked.second;
  (*s)->Close();
  EXPECT_EQ(sh("ip -6 rule show priority 9003").second, "");

  resolver::SetDnsService(nullptr);
  resolver::SetActiveEnhancer(nullptr);
  // The tunnel's UDP flows would wait out their time-out past the end of the process.
  statistic::DefaultManager().Range([](const statistic::TrackerPtr& tr) {
    tr->Close();
    return true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  korvel::tunnel::OnSuspend();
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunInside,
                         ::testing::Values(constant::TUNStack::GVisor, constant::TUNStack::System,
                                           constant::TUNStack::Mixed),
                         [](const auto& info) { return std::string(constant::String(info.param)); });

}  // namespace
}  // namespace korvel::listener::sing_tun
