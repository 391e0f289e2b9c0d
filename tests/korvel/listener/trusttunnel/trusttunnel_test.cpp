// The TrustTunnel listener and outbound in a running kernel: a "trusttunnel" `listeners` entry that sends its
// tunnels DIRECT and a "trusttunnel" proxy towards it (self-signed certificate, pinned); curl through the mixed
// port fetches from loopback nginx and dig through a udp forwarder asks loopback dnsmasq, over HTTP/2 and over
// HTTP/3. Then what the listener's construction refuses and what it opens.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "korvel/adapter/outbound/trusttunnel.h"
#include "korvel/common/base/base64.h"
#include "korvel/component/ech/key.h"
#include "korvel/constant/path/path.h"
#include "korvel/listener/entries/trusttunnel.h"
#include "korvel/listener/trusttunnel/trusttunnel.h"
#include "korvel/transport/trusttunnel/client.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/korvel/component/ech/ech_keys.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::listener::trusttunnel {
namespace {

using testsupport::lowFreePort;
using testsupport::sh;

// The users the TrustTunnel inbound reported for its connections.
struct inboundUsers {
  // Guards seen: the hook may append to it while the test body copies it through get().
  std::mutex mu;
  std::vector<std::string> seen;
  inboundUsers() {
    // The hook captures this, so it must not outlive the object. Connections joined before
    // construction are missed, which is why the test creates the object before it sends traffic.
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      auto m = t->Info()->Metadata;
      // curl's own connection into the mixed port joins too, under another type; only what came
      // out of the TrustTunnel inbound counts.
      if (m->Type != constant::Type::TRUSTTUNNEL) return;
      std::lock_guard lk(mu);
      seen.push_back(m->InUser);
    });
  }
  ~inboundUsers() { statistic::SetConnectionJoinHook(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

// Certificate, ECH keys, nginx and dnsmasq are made once for the suite and kept in static members;
// each test brings its own listener and proxy.
class TrustTunnelKernel : public ::testing::Test {
 protected:
  // 10 MiB, 10485760 bytes: curlBig compares curl's reported size with this number in decimal.
  static constexpr size_t kBig = 10u << 20;

  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("trusttunnel-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 88);
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=tt.test "
       "-addext subjectAltName=DNS:tt.test -keyout " + d + "/key.pem -out " + d + "/cert.pem 2>&1");
    auto fp = sh("openssl x509 -noout -fingerprint -sha256 -in " + d + "/cert.pem");
    // A SHA-256 fingerprint prints as 32 hex pairs joined by 31 colons, 64 + 31 = 95 characters,
    // so the cut also drops the trailing newline. If openssl failed, pin_ has another length and
    // ready_ stays false.
    if (auto eq = fp.out.find('='); eq != std::string::npos) pin_ = fp.out.substr(eq + 1, 95);
    echKey_ = ech::testing::MakeKey(9, "public.test");
    otherKey_ = ech::testing::MakeKey(10, "public.test");
    // Only echKey_ reaches the listener's file. otherKey_ has the same public name but is never
    // written, so a proxy using its config offers ECH the listener cannot open.
    std::ofstream(d + "/ech.pem") << ech::MarshalECHKeysPEM({echKey_.Key()});
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.5");
    // Failures are only recorded here; SetUp turns them into a failed assertion for each test.
    ready_ = pin_.size() == 95 && testsupport::WaitListening("127.0.0.1", web_) &&
             testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    // The kernel stops first, while the servers it talks to and the files it was configured with
    // still exist.
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "openssl, nginx or dnsmasq did not start"; }

  static std::string cert() { return dir_.string() + "/cert.pem"; }
  static std::string key() { return dir_.string() + "/key.pem"; }

  // The mixed port, the listener and the proxy "a", with a udp forwarder through "a" to dnsmasq.
  static bool apply(uint16_t mixed, uint16_t udpTunnel, const std::string& listener, const std::string& proxy) {
    // MATCH,a sends what enters the mixed port to the proxy. The listener entries carry "proxy:
    // DIRECT", which keeps the tunnelled traffic from matching that rule again and looping back
    // into "a".
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\n"
                      "listeners:\n  - " + listener + "\nproxies:\n  - " + proxy +
                      "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) + ",127.0.0.1:" +
                      std::to_string(dns_) + ",a\nrules:\n  - MATCH,a\n";
    return testsupport::ApplyKernel(doc, mixed) != nullptr;
  }

  static std::string curlBig(uint16_t mixed) {
    const std::string out = dir_.string() + "/got.bin";
    // A file left by an earlier row would otherwise pass the comparison below after a failed
    // download.
    std::filesystem::remove(out);
    auto r = sh("curl -sS --max-time 90 -o " + out + " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" +
                std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/big.bin 2>/dev/null");
    // The body goes to the file and errors are dropped, so the output is just "200 10485760" on
    // success. Anything else is returned as it is, and the failed expectation then shows the
    // status and size.
    if (r.out != "200 " + std::to_string(kBig)) return r.out;
    return sh("cmp " + out + " " + dir_.string() + "/www/big.bin && echo same").out;
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false;
  static inline std::string pin_;
  static inline ech::testing::TestKey echKey_, otherKey_;
};

TEST_F(TrustTunnelKernel, TCPAndUDPOverHTTP2AndHTTP3) {
  // The leading comma lets the fragment be appended inside the entry's braces after its last key.
  const std::string ech = ", ech-opts: {enable: true, config: '" + EncodeBase64(echKey_.list, Base64::Std) + "'}";
  const std::string otherEch =
      ", ech-opts: {enable: true, config: '" + EncodeBase64(otherKey_.list, Base64::Std) + "'}";
  const std::string echKey = ", ech-key: '" + dir_.string() + "/ech.pem'";
  struct row {
    const char* name;
    std::string network;  // the listener's
    std::string proxy;    // added to the proxy entry
    bool works = true;
    std::string listener = "";  // added to the listener entry
  };
  // An empty network leaves the key out, and the listener then serves HTTP/2 only. The wrong
  // password row adds a second password key after the right one and counts on the later one taking
  // effect.
  const row rows[] = {
      {"HTTP/2", "", ""},
      {"HTTP/3", "[udp]", ", quic: true"},
      {"HTTP/2 on a listener of both", "[tcp, udp]", ", health-check: true"},
      {"HTTP/3 on a listener of both", "[TCP, UDP]", ", quic: true, congestion-controller: cubic"},
      {"wrong password", "", ", password: other", false},
      {"HTTP/3 to a listener without UDP", "[tcp]", ", quic: true", false},
      {"a browser's hello", "", ", client-fingerprint: chrome"},
      {"ECH over HTTP/2", "", ech, true, echKey},
      {"ECH over HTTP/3", "[udp]", ech + ", quic: true", true, echKey},
      {"ECH with another key", "", otherEch, false, echKey},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), port = lowFreePort();
    std::string listener = "{name: in, type: trusttunnel, listen: 127.0.0.1, port: " + std::to_string(port) +
                           ", proxy: DIRECT, users: [{username: alice, password: 'pass word'}, "
                           "{username: bob, password: b}], certificate: '" + cert() + "', private-key: '" + key() +
                           "'" + (r.network.empty() ? "" : ", network: " + r.network) + r.listener + "}";
    const std::string proxy = "{name: a, type: trusttunnel, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", username: alice, password: 'pass word', sni: tt.test, fingerprint: '" + pin_ +
                              "', udp: true" + r.proxy + "}";
    ASSERT_TRUE(apply(mixed, udpTunnel, listener, proxy));
    // Made anew for each row once its configuration is applied, so users seen in one row cannot
    // satisfy the next.
    inboundUsers users;
    auto got = curlBig(mixed);
    auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    if (!r.works) {
      EXPECT_NE(got, "same\n");
      EXPECT_EQ(dig.out.find("10.1.2.5"), std::string::npos);
      // A refused client must fail before the inbound reports any connection, not merely fail to
      // get data.
      EXPECT_TRUE(users.get().empty());
      continue;
    }
    EXPECT_EQ(got, "same\n");
    EXPECT_EQ(dig.out, "10.1.2.5\n");
    auto seen = users.get();
    // At least one connection for curl's TCP stream and one for dig's UDP.
    ASSERT_GE(seen.size(), 2u);
    for (const auto& u : seen) EXPECT_EQ(u, "alice");
  }
}

TEST_F(TrustTunnelKernel, WhatTheListenerRefusesAndOpens) {
  config::TrustTunnelServer s;
  s.Listen = "127.0.0.1:0";
  // Neither file, only the certificate, only the key: each half alone is refused like none at all.
  for (auto [c, k] : {std::pair{std::string(), std::string()}, std::pair{cert(), std::string()},
                      std::pair{std::string(), key()}}) {
    s.Certificate = c;
    s.PrivateKey = k;
    auto l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "disallow using TrustTunnel without certificates config");
  }
  s.Certificate = cert();
  s.PrivateKey = key();
  struct row {
    std::vector<std::string> network;
    size_t tcp, udp;  // sockets per address
  };
  // No network means TCP alone; an unknown name opens nothing yet is no error; case and a 4 or 6
  // suffix do not change the count.
  const row rows[] = {
      {{}, 1, 0}, {{"quic"}, 0, 0}, {{"UDP"}, 0, 1}, {{"tcp", "udp"}, 1, 1}, {{"tcp6", "udp4"}, 1, 1},
  };
  for (const auto& r : rows) {
    s.Network = r.network;
    const uint16_t p1 = lowFreePort(), p2 = lowFreePort();
    s.Listen = "127.0.0.1:" + std::to_string(p1) + ",127.0.0.1:" + std::to_string(p2);
    auto l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
    ASSERT_TRUE(l) << l.error().Text();
    auto addrs = (*l)->AddrList();
    // Two addresses are listened on, so {"tcp", "udp"} gives 2 * (1 + 1) = 4 sockets and {"quic"}
    // gives 0.
    ASSERT_EQ(addrs.size(), 2 * (r.tcp + r.udp));
    // One service per address, even in the row that opens no socket.
    EXPECT_EQ((*l)->Services().size(), 2u);
    if (r.tcp) {
      EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", p1));
      EXPECT_TRUE(testsupport::WaitListening("127.0.0.1", p2));
    }
    // Close returns an error, so false means it closed without one.
    EXPECT_FALSE((*l)->Close());
  }

  // A later user of the same name keeps its password; the record keeps the base's address.
  entries::TrustTunnelOption o;
  o.Base.NameStr = "in";
  o.Base.Listen = "127.0.0.1";
  o.Base.Port = "7443";
  o.Users = {{"alice", "first"}, {"bob", "b"}, {"alice", "second"}};
  o.Certificate = cert();
  o.PrivateKey = key();
  auto e = entries::TrustTunnel::New(o);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ((*e)->Server().Users, (std::map<std::string, std::string>{{"alice", "second"}, {"bob", "b"}}));
  EXPECT_EQ((*e)->Server().Listen, "127.0.0.1:7443");
  EXPECT_TRUE((*e)->Server().Enable);

  // The outbound's construction.
  outbound::TrustTunnelOption po;
  po.Name = "t";
  po.Server = "::1";
  po.Port = 443;
  po.ALPN = {"http/1.1"};
  auto refused = outbound::NewTrustTunnel(po);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "require alpn h2");
  po.Quic = true;
  // With QUIC on, a list holding h3 is accepted, and the client keeps both names in the given
  // order.
  po.ALPN = {"h2", "h3"};
  auto ok = outbound::NewTrustTunnel(po);
  ASSERT_TRUE(ok) << ok.error().Text();
  // An IPv6 server is bracketed, so its colons stay apart from the port's.
  EXPECT_EQ((*ok)->Addr(), "[::1]:443");
  EXPECT_FALSE((*ok)->SupportUDP());
  EXPECT_TRUE((*ok)->SupportUOT());
  // The pool holds a client straight after construction; the assertion guards the index below.
  ASSERT_EQ((*ok)->Pool()->Clients().size(), 1u);
  EXPECT_EQ((*ok)->Pool()->Clients()[0]->NextProtos(), (std::vector<std::string>{"h2", "h3"}));
}

}  // namespace
}  // namespace korvel::listener::trusttunnel
