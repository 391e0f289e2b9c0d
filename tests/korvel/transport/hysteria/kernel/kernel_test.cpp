// A running kernel with "hysteria" proxies to the test node: curl through the mixed port to loopback nginx and
// dig through a udp tunnel to loopback dnsmasq, over plain UDP, XPlus, WeChat-video and a hopping port set; then
// what the kernel makes of the node's faults: a refused request with and without fast open, a dropped connection
// and a grant of 0.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "korvel/adapter/outbound/hysteria.h"
#include "korvel/constant/path/path.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/await.h"
#include "tests/support/hysteria_node.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::hysteriatest {
namespace {

using testsupport::hynode::Node;
using testsupport::hynode::NodeOptions;
using testsupport::lowFreePort;
using testsupport::sh;
using namespace std::chrono_literals;

int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

// The destinations of the connections the kernel tracked.
struct tracked {
  std::mutex mu;
  std::vector<std::string> hosts;
  tracked() {
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      std::lock_guard lk(mu);
      hosts.push_back(t->Info()->Metadata->Host);
    });
  }
  ~tracked() { statistic::SetConnectionJoinHook(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return hosts;
  }
};

template <class F>
void waitUntil(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(20ms);
}

class HysteriaKernel : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("hysteria-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 86);
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    // Twelve TXT records of 250 bytes: an answer of over 3000 bytes, more than one datagram holds.
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                     "--port=" + std::to_string(dns_), "--listen-address=127.0.0.1",
                                     "--host-record=h.test,10.1.2.5", "--edns-packet-max=4096"};
    for (int i = 0; i < 12; ++i) args.push_back("--txt-record=big.test," + std::string(249, char('a' + i)) + char('0' + i % 10));
    if (geteuid() == 0) args.push_back("--user=root");
    dnsmasq_ = new testsupport::PeerProcess(args);
    ready_ = testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
    bigSha_ = sh("sha256sum " + d + "/www/big.bin | cut -c1-64").out;
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "nginx or dnsmasq did not start"; }
  void TearDown() override { testsupport::CloseTrackers(); }

  // The mixed port, one proxy "a", a udp tunnel through it to dnsmasq and MATCH to it.
  static void apply(uint16_t mixed, uint16_t udpTunnel, const std::string& proxy) {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\nproxies:\n  - " +
                      proxy + "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) + ",127.0.0.1:" +
                      std::to_string(dns_) + ",a\nrules:\n  - MATCH,a\n";
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
  }
  static std::string proxyEntry(const Node& n, const std::string& extra = "") {
    return "{name: a, type: hysteria, server: 127.0.0.1, port: " + std::to_string(n.Port()) +
           ", up: 200, down: '400 Mbps', auth-str: secret, sni: localhost, fingerprint: " +
           testsupport::hynode::NodeFingerprint() + (extra.empty() ? "" : ", " + extra) + "}";
  }
  // "<code> <size> <sha256>" of big.bin fetched with curl through the mixed port.
  static std::string curlBig(uint16_t mixed, const std::string& curlExtra = "") {
    const std::string out = dir_.string() + "/got-" + std::to_string(mixed) + ".bin";
    auto r = sh("curl -sS --max-time 120 " + curlExtra + " -o " + out +
                " -w '%{http_code} %{size_download}%{errormsg}' -x socks5h://127.0.0.1:" + std::to_string(mixed) +
                " http://127.0.0.1:" + std::to_string(web_) + "/big.bin");
    auto sha = sh("sha256sum " + out + " | cut -c1-64").out;
    std::filesystem::remove(out);
    return r.out + " " + sha;
  }
  static std::string wantBig() { return "200 " + std::to_string(kBig) + " " + bigSha_; }
  // The TXT answer's size through the udp tunnel, and its first record's first bytes.
  static std::string digBig(uint16_t udpTunnel) {
    return sh("dig +tries=3 +time=5 +bufsize=4096 +ignore @127.0.0.1 -p " + std::to_string(udpTunnel) +
              " big.test TXT | grep -E 'MSG SIZE|^big.test' | grep -c -E 'rcvd: 3[0-9]{3}|TXT'")
        .out;
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
  static inline std::string bigSha_;
};

TEST_F(HysteriaKernel, CurlAndDigOverEachLayer) {
  struct C {
    const char* name;
    NodeOptions node;
    std::string extra;
  };
  const C cases[] = {
      {"plain", {}, ""},
      {"obfs", {.obfs = "xplus secret"}, "obfs: 'xplus secret'"},
      {"wechat-video", {.wechat = true}, "protocol: wechat-video"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node n(c.node);
    const uint16_t mixed = lowFreePort(), tunnel = lowFreePort();
    apply(mixed, tunnel, proxyEntry(n, c.extra));
    EXPECT_EQ(curlBig(mixed), wantBig());
    // Twelve TXT records and an answer of over 3000 bytes, which came in fragments.
    EXPECT_EQ(digBig(tunnel), "13\n");
    EXPECT_GT(n.seen->fragmentedReplies.load(), 0);
    EXPECT_EQ(n.seen->accepted.load(), 1);
    testsupport::CloseTrackers();
    testsupport::StopKernel(false);
  }
}

TEST_F(HysteriaKernel, HopsAcrossAPortSet) {
  // Each hop draws a port of the set, the one in use among them: with three ports two hops stayed on the first one
  // in one run of nine. With eight, one in 64 at two hops, one in 4,096 at the four this transfer makes.
  Node n({.ports = 8});
  const uint16_t mixed = lowFreePort(), tunnel = lowFreePort();
  apply(mixed, tunnel, proxyEntry(n, "ports: '" + n.PortSet() + "', hop-interval: 1"));
  // About 5 s at 2 MiB/s, three hops or more under way (curl's limit lets a burst through at the start: at 3 MiB/s
  // some runs ended in 2 s, after one hop).
  EXPECT_EQ(curlBig(mixed, "--limit-rate 2M"), wantBig());
  std::lock_guard lk(n.seen->mu);
  EXPECT_GE(n.seen->clientAddrs.size(), 3u);
  EXPECT_GE(n.seen->perPort.size(), 2u);
  EXPECT_EQ(n.seen->accepted.load(), 1);
}

}  // namespace
}  // namespace korvel::hysteriatest

namespace korvel::hysteriatest {
namespace {

// curl's error text for a fetch through the mixed port (empty when it got an answer).
std::string curlError(uint16_t mixed, const std::string& url) {
  return sh("curl -s --max-time 60 -o /dev/null -w '%{errormsg}' -x socks5h://127.0.0.1:" + std::to_string(mixed) +
            " " + url).out;
}

std::shared_ptr<outbound::Hysteria> proxyA() {
  return std::dynamic_pointer_cast<outbound::Hysteria>(outbound::AutoCloseInner(tunnel::Proxies().at("a")->Adapter()));
}

bool hasLine(tarvolen::test::logLines& logs, const std::string& part) {
  return logs.WaitFor([&](const std::string& l) { return l.find(part) != std::string::npos; }, 10s).has_value();
}

TEST_F(HysteriaKernel, RefusedRequestWithAndWithoutFastOpen) {
  Node n({});
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast open" : "waiting for the answer");
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
    const int before = n.seen->accepted.load();
    apply(mixed, udpTunnel, proxyEntry(n, fast ? "fast-open: true" : ""));
    tracked conns;
    tarvolen::test::logLines logs;
    // The node refuses this host; the mixed port answers the SOCKS request before it dials.
    EXPECT_NE(curlError(mixed, "http://refuse.test/"), "");
    if (fast) {
      // The dial returned at once and the connection was relayed; the refusal came with its first read, which
      // ended it with nothing sent to curl, and is told as that read's failure, not the dial's.
      EXPECT_EQ(conns.get(), std::vector<std::string>{"refuse.test"});
      EXPECT_TRUE(logs.WaitFor([](const std::string& l) {
                        return l.find("[TCP] read a ") != std::string::npos &&
                               l.find("error: connection rejected: blocked by the node") != std::string::npos;
                      }, 10s).has_value());
    } else {
      EXPECT_TRUE(hasLine(logs, "connection rejected: blocked by the node"));
      EXPECT_TRUE(conns.get().empty());
    }
    // The proxy still serves.
    EXPECT_EQ(curlBig(mixed), wantBig());
    EXPECT_EQ(n.seen->accepted.load(), before + 1) << "one connection carried every request";
    testsupport::CloseTrackers();
    testsupport::StopKernel(false);
  }
}

TEST_F(HysteriaKernel, DroppedConnectionIsReplacedAndItsSocketClosed) {
  Node n({});
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
  apply(mixed, udpTunnel, proxyEntry(n));
  ASSERT_EQ(curlBig(mixed), wantBig());
  auto a = proxyA();
  ASSERT_TRUE(a);
  auto first = a->Client()->Session();
  ASSERT_TRUE(first);
  testsupport::CloseTrackers();
  const int fds = openFds();
  n.DropConnections();
  waitUntil([&] { return bool(first->Err()); });
  ASSERT_TRUE(first->Err());
  // The next request through the kernel dials a new connection.
  EXPECT_EQ(curlBig(mixed), wantBig());
  EXPECT_EQ(digBig(udpTunnel), "13\n");
  EXPECT_EQ(n.seen->accepted.load(), 2);
  EXPECT_NE(a->Client()->Session(), first);
  first.reset();
  testsupport::CloseTrackers();
  // The old socket is gone: no more descriptors than while the first connection lived.
  waitUntil([&] { return openFds() <= fds; });
  EXPECT_LE(openFds(), fds);
}

TEST_F(HysteriaKernel, GrantOfZeroFailsTheDial) {
  Node zero({.grant = 0});
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort();
  apply(mixed, udpTunnel, proxyEntry(zero));
  tracked conns;
  tarvolen::test::logLines logs;
  EXPECT_NE(curlError(mixed, "http://127.0.0.1:" + std::to_string(web_) + "/big.bin"), "");
  EXPECT_TRUE(hasLine(logs, "brutal: rate must be above 0"));
  EXPECT_TRUE(conns.get().empty());
  waitUntil([&] {
    std::lock_guard lk(zero.seen->mu);
    return !zero.seen->clientCloses.empty();
  });
  std::lock_guard lk(zero.seen->mu);
  ASSERT_FALSE(zero.seen->clientCloses.empty());
  // Every dial the kernel tried closed its connection as a protocol error.
  for (const auto& c : zero.seen->clientCloses) EXPECT_EQ(c, "1 protocol error");
}

}  // namespace
}  // namespace korvel::hysteriatest
