// The TUIC listener and outbound in a running kernel: a "tuic" `listeners` entry with users and tokens on one
// port that sends its streams DIRECT (or the tuic-server block), and a "tuic" proxy towards it; curl through the
// mixed port fetches from loopback nginx and dig through a udp tunnel asks loopback dnsmasq, for each way the
// proxy can be set up; downloads go on while the client's NAT rebinds. Then what construction refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "korvel/adapter/outbound/tuic.h"
#include "korvel/common/base/base64.h"
#include "korvel/component/ech/key.h"
#include "korvel/constant/path/path.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/tuic/tuic.h"
#include "korvel/transport/tuic/pool.h"
#include "korvel/tunnel/statistic/manager.h"
#include "korvel/tunnel/tunnel.h"
// The kernel's threads are joined before exit, so their TLS state is freed while OpenSSL still runs.
#include "tests/korvel/component/ech/ech_keys.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/relay.h"
#include "tests/support/shell.h"

namespace korvel::listener::tuic {
namespace {

using testsupport::lowFreePort;
using testsupport::sh;

constexpr const char* kUUID = "6f0d2a4e-3b1c-4d5e-8f90-a1b2c3d4e5f6";

// The users the TUIC inbound reported for its connections.
struct tuicUsers {
  std::mutex mu;
  std::vector<std::string> seen;
  tuicUsers() {
    statistic::SetConnectionJoinHook([this](const statistic::TrackerPtr& t) {
      auto m = t->Info()->Metadata;
      if (m->Type != constant::Type::TUIC) return;
      std::lock_guard lk(mu);
      seen.push_back(m->InUser);
    });
  }
  ~tuicUsers() { statistic::SetConnectionJoinHook(nullptr); }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return seen;
  }
};

class TuicKernel : public ::testing::Test {
 protected:
  static constexpr size_t kBig = 10u << 20;

  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tuic-" + std::to_string(::getpid()));
    const std::string d = dir_.string();
    std::filesystem::create_directories(d + "/www");
    // Certificate and key paths must lie under the kernel's home.
    constant::SetHomeDir(d);
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 85);
    sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=tuic.test "
       "-addext subjectAltName=DNS:tuic.test -addext basicConstraints=critical,CA:TRUE -keyout " +
       d + "/key.pem -out " + d + "/cert.pem 2>&1");
    std::ifstream in(d + "/cert.pem");
    std::string pem((std::istreambuf_iterator<char>(in)), {});
    // The proxy verifies the server against this root unless told to skip: the configuration trusts it.
    certOk_ = pem.find("BEGIN CERTIFICATE") != std::string::npos;
    trust_ = "tls:\n  custom-certifactes:\n    - |\n";
    for (size_t at = 0; at < pem.size();) {
      size_t nl = pem.find('\n', at);
      if (nl == std::string::npos) nl = pem.size();
      trust_ += "      " + pem.substr(at, nl - at) + "\n";
      at = nl + 1;
    }
    echKey_ = ech::testing::MakeKey(7, "public.test");
    otherKey_ = ech::testing::MakeKey(8, "public.test");
    std::ofstream(d + "/ech.pem") << ech::MarshalECHKeysPEM({echKey_.Key()});
    web_ = lowFreePort();
    nginx_ = testsupport::StartNginx(d, testsupport::NginxFileServer(web_, d + "/www"));
    dns_ = lowFreePort();
    dnsmasq_ = testsupport::StartDnsmasq(dns_, "h.test,10.1.2.5");
    ready_ = certOk_ && testsupport::WaitListening("127.0.0.1", web_) && testsupport::WaitListening("127.0.0.1", dns_);
  }
  static void TearDownTestSuite() {
    ReCreateTuic(TuicServer{}, ::korvel::tunnel::Tunnel());
    testsupport::StopKernel();
    delete nginx_;
    delete dnsmasq_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "openssl, nginx or dnsmasq did not start"; }

  static std::string cert() { return dir_.string() + "/cert.pem"; }
  static std::string key() { return dir_.string() + "/key.pem"; }

  // Applies the mixed port, the listener (none when empty) and the proxy "a", a udp tunnel through "a" to
  // dnsmasq; the tuic-server block's inbound goes DIRECT by its name.
  static bool apply(uint16_t mixed, uint16_t udpTunnel, const std::string& listener, const std::string& proxy) {
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: silent\n" + trust_ +
                      (listener.empty() ? "" : "listeners:\n  - " + listener + "\n") + "proxies:\n  - " + proxy +
                      "\ntunnels:\n  - udp,127.0.0.1:" + std::to_string(udpTunnel) + ",127.0.0.1:" +
                      std::to_string(dns_) + ",a\nrules:\n  - IN-NAME,DEFAULT-TUIC,DIRECT\n  - MATCH,a\n";
    return testsupport::ApplyKernel(doc, mixed) != nullptr;
  }

  static std::string curlBig(uint16_t mixed) { return fetch(mixed, "big.bin", kBig, 60); }

  // curl through the mixed port fetches www/name from nginx: "same\n" when all size bytes came and match.
  static std::string fetch(uint16_t mixed, const std::string& name, size_t size, int maxSeconds) {
    const std::string out = dir_.string() + "/got.bin";
    std::filesystem::remove(out);
    auto r = sh("curl -sS --max-time " + std::to_string(maxSeconds) + " -o " + out +
                " -w '%{http_code} %{size_download}' --socks5 127.0.0.1:" + std::to_string(mixed) +
                " http://127.0.0.1:" + std::to_string(web_) + "/" + name + " 2>/dev/null");
    if (r.out != "200 " + std::to_string(size)) return r.out;
    return sh("cmp " + out + " " + dir_.string() + "/www/" + name + " && echo same").out;
  }

  // The first connections hold tickets now: once they are gone, the proxy's next ones resume and send in 0-RTT.
  static void expectEarlyReconnect(uint16_t mixed, uint16_t udpTunnel) {
    auto a = std::dynamic_pointer_cast<outbound::Tuic>(outbound::AutoCloseInner(::korvel::tunnel::Proxies().at("a")->Adapter()));
    ASSERT_TRUE(a);
    std::vector<std::weak_ptr<quic::QuicConn>> old;
    for (const auto& c : a->Connections()) {
      c->CloseWithError(0, "");
      old.push_back(c);
    }
    ASSERT_FALSE(old.empty());
    for (const auto& w : old) {
      auto c = w.lock();
      for (int i = 0; c && i < 1000 && !c->Err(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(curlBig(mixed), "same\n");
    auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    EXPECT_EQ(dig.out, "10.1.2.5\n");
    uint64_t sent = 0;
    bool accepted = false;
    auto isOld = [&old](const quic::QuicConnPtr& c) {
      return std::any_of(old.begin(), old.end(), [&c](const auto& w) { return !w.owner_before(c) && !c.owner_before(w); });
    };
    for (const auto& c : a->Connections()) {
      if (isOld(c)) continue;
      auto st = c->Stats();
      EXPECT_TRUE(st.resumed);
      sent += st.zeroRTTSent;
      accepted = accepted || (st.earlyAccepted && st.zeroRTTSent > 0);
    }
    EXPECT_GT(sent, 0u);
    EXPECT_TRUE(accepted);
  }

  static inline std::filesystem::path dir_;
  static inline testsupport::PeerProcess* nginx_ = nullptr;
  static inline testsupport::PeerProcess* dnsmasq_ = nullptr;
  static inline uint16_t web_ = 0, dns_ = 0;
  static inline bool ready_ = false, certOk_ = false;
  static inline std::string trust_;
  static inline ech::testing::TestKey echKey_, otherKey_;
};

TEST_F(TuicKernel, EveryWayOfTheProxyCarriesTCPAndUDP) {
  const std::string v5 = std::string("uuid: ") + kUUID + ", password: 'pass word'";
  const std::string echList = EncodeBase64(echKey_.list, Base64::Std);
  const std::string otherList = EncodeBase64(otherKey_.list, Base64::Std);
  struct row {
    const char* name;
    std::string proxy;             // credentials and the way
    std::string listener;          // added to the listener entry
    bool legacy = false;           // the tuic-server block instead of the entry
    bool works = true;
    const char* user = kUUID;      // the inbound user of the relayed connections
    bool early = false;            // a resumed connection must send in 0-RTT, and the server take it
  };
  const row rows[] = {
      {"v5 native", v5 + ", udp-relay-mode: native", ""},
      {"v5 quic", v5 + ", udp-relay-mode: quic", ""},
      {"v4 native", "token: second", "", false, true, ""},
      {"v4 quic with fast open", "token: first, udp-relay-mode: quic, fast-open: true", "", false, true, ""},
      {"reduce-rtt", v5 + ", reduce-rtt: true", "", false, true, kUUID, true},
      {"udp over stream v2", v5 + ", udp-over-stream: true, udp-over-stream-version: 2", ""},
      {"udp over stream v1", v5 + ", udp-over-stream: true", ""},
      {"ech", v5 + ", ech-opts: {enable: true, config: '" + echList + "'}", ", ech-key: '" + dir_.string() + "/ech.pem'"},
      {"disable-sni still verifies", v5 + ", disable-sni: true", ""},
      {"tuic-server block", v5, "", true},
      // A CA list alone requires and verifies a client certificate.
      {"client certificate verified", v5 + ", certificate: '" + cert() + "', private-key: '" + key() + "'",
       ", client-auth-cert: '" + cert() + "'"},
      // No name goes out, but the certificate is still checked against it.
      {"disable-sni with a wrong name", v5 + ", disable-sni: true, sni: wrong.test", "", false, false},
      {"skip-cert-verify with a wrong name", v5 + ", sni: wrong.test, skip-cert-verify: true", ""},
      {"ech with another key", v5 + ", ech-opts: {enable: true, config: '" + otherList + "'}",
       ", ech-key: '" + dir_.string() + "/ech.pem'", false, false},
      {"client certificate required, none sent", v5, ", client-auth-type: require-any", false, false},
      {"v4 unknown token", "token: third", "", false, false},
      {"v5 wrong password", std::string("uuid: ") + kUUID + ", password: other", "", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), port = lowFreePort();
    const std::string creds = "users: {'" + std::string(kUUID) + "': 'pass word'}, token: [first, second], certificate: '" +
                              cert() + "', private-key: '" + key() + "'";
    std::string listener;
    if (r.legacy) {
      TuicServer s;
      s.Enable = true;
      s.Listen = "127.0.0.1:" + std::to_string(port);
      s.Users = {{kUUID, "pass word"}};
      s.Certificate = cert();
      s.PrivateKey = key();
      ReCreateTuic(s, ::korvel::tunnel::Tunnel());
      ASSERT_EQ(GetTuicConf().Listen, s.Listen);
    } else {
      ReCreateTuic(TuicServer{}, ::korvel::tunnel::Tunnel());
      listener = "{name: in, type: tuic, listen: 127.0.0.1, port: " + std::to_string(port) + ", proxy: DIRECT, " +
                 creds + r.listener + "}";
    }
    const std::string proxy = "{name: a, type: tuic, server: 127.0.0.1, port: " + std::to_string(port) +
                              ", sni: tuic.test, udp: true, request-timeout: 5000, " + r.proxy + "}";
    ASSERT_TRUE(apply(mixed, udpTunnel, listener, proxy));
    tuicUsers users;
    auto got = curlBig(mixed);
    auto dig = sh("dig +short +time=3 +tries=2 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A");
    if (!r.works) {
      EXPECT_NE(got, "same\n");
      EXPECT_EQ(dig.out.find("10.1.2.5"), std::string::npos);
      EXPECT_TRUE(users.get().empty());
      continue;
    }
    EXPECT_EQ(got, "same\n");
    EXPECT_EQ(dig.out, "10.1.2.5\n");
    auto seen = users.get();
    ASSERT_FALSE(seen.empty());
    for (const auto& u : seen) EXPECT_EQ(u, r.user);
    if (r.early) expectEarlyReconnect(mixed, udpTunnel);
  }
}

TEST_F(TuicKernel, DownloadsGoOnAcrossTheClientsNATRebinding) {
  // The client's NAT gives it a new port 5 MiB into each 64 MiB download: the listener checks the new address and
  // follows it on the connection it had.
  constexpr size_t kHuge = 64u << 20;
  testsupport::WriteRandomFile(dir_.string() + "/www/huge.bin", kHuge, 86);
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), port = lowFreePort();
  testsupport::UDPRelay nat([port] { return testsupport::LoopbackUDPTo(port); });
  nat.StopLogging();
  ReCreateTuic(TuicServer{}, ::korvel::tunnel::Tunnel());
  const std::string listener = "{name: in, type: tuic, listen: 127.0.0.1, port: " + std::to_string(port) +
                               ", proxy: DIRECT, users: {'" + std::string(kUUID) + "': 'pass word'}, certificate: '" +
                               cert() + "', private-key: '" + key() + "'}";
  const std::string proxy = "{name: a, type: tuic, server: 127.0.0.1, port: " + std::to_string(nat.Port()) +
                            ", sni: tuic.test, uuid: " + kUUID + ", password: 'pass word'}";
  ASSERT_TRUE(apply(mixed, udpTunnel, listener, proxy));
  // The second download runs on a connection that has moved once already.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    nat.RebindAfter(5u << 20);
    EXPECT_EQ(fetch(mixed, "huge.bin", kHuge, 240), "same\n");
    EXPECT_EQ(nat.Rebinds(), round + 1);
  }
  std::filesystem::remove(dir_.string() + "/www/huge.bin");
}

TEST_F(TuicKernel, ConstructionRefusals) {
  outbound::TuicOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = 1;
  o.UUID = "not-a-uuid";
  auto bad = outbound::NewTuic(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid uuid: not-a-uuid");
  o.UUID = kUUID;
  o.UDPOverStreamVersion = 3;
  bad = outbound::NewTuic(o);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "tuic 127.0.0.1:1 unknown udp over stream protocol version: 3");
  // A token selects version 4, where no UUID is read.
  o.UDPOverStreamVersion = 0;
  o.UUID = "";
  o.Token = "t";
  auto v4 = outbound::NewTuic(o);
  ASSERT_TRUE(v4) << v4.error().Text();
  EXPECT_EQ((*v4)->QuicConfig().maxIncomingStreams, 110u);
  // The frame size announced to the server: the relay packet and the version 4 header.
  EXPECT_EQ((*v4)->QuicConfig().maxDatagramFrameSize, 1279u);
  EXPECT_EQ((*v4)->TLSConfig().NextProtos, std::vector<std::string>{"h3"});
  EXPECT_EQ((*v4)->TLSConfig().ServerName, "127.0.0.1");

  TuicServer s;
  s.Listen = "127.0.0.1:0";
  s.Certificate = cert();
  s.PrivateKey = key();
  s.Users = {{kUUID, "a"}, {"nope", "b"}};
  auto l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "invalid uuid: nope");
  s.Users.erase("nope");
  s.MaxUdpRelayPacketSize = 1000;
  s.CongestionController = "cubic";
  l = Listener::New(s, ::korvel::tunnel::Tunnel(), {});
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_EQ((*l)->Options().MaxUdpRelayPacketSize, 1000u);
  EXPECT_EQ((*l)->Options().Quic.maxDatagramFrameSize, 1029u);
  EXPECT_EQ((*l)->Options().CongestionController, "cubic");
  EXPECT_EQ((*l)->Options().AuthenticationTimeout, std::chrono::milliseconds(1000));
  EXPECT_EQ((*l)->Options().Quic.maxIdleTimeout, std::chrono::milliseconds(15000));
  EXPECT_EQ((*l)->Options().Tls.alpn, std::vector<std::string>{"h3"});
  ASSERT_EQ((*l)->AddrList().size(), 1u);
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace korvel::listener::tuic
