// The "masque" outbound against our connect-ip double, whose packets go into a TUN of a namespace the test makes
// (nginx and dnsmasq inside): a download and DNS through a real kernel's mixed port on both carriers, with the
// request's headers, SETTINGS and route advertisement checked; the refusals; packets and tunnel teardown.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/adapter/outbound/masque.h"
#include "korvel/constant/metadata.h"
#include "tests/korvel/transport/masque/double.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/shell.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;
using masquetest::Double;
using masquetest::EcKey;
using masquetest::TunNamespace;
using testsupport::await;
using testsupport::sh;

constexpr size_t kBig = 1u << 20;
constexpr uint16_t kWeb = 8080;

struct Site {
  Site() : tun("a", "10.7.0.1", "10.7.0.2") {
    if (!tun.Ready()) return;
    const std::string d = tun.Dir();
    std::filesystem::create_directories(d + "/www");
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, 41);
    std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(
        d, "  server {\n    listen 0.0.0.0:" + std::to_string(kWeb) + ";\n    root " + d + "/www;\n  }\n");
    nginx.Start(tun.InNamespace({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"}));
    dnsmasq.Start(tun.InNamespace({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                                   "--user=root", "--address=/h.test/10.9.9.9",
                                   "--address=/only.masque.test/10.7.0.1"}));
    // Both answer before a test starts.
    for (int i = 0; i < 200; ++i) {
      if (sh("ip netns exec " + tun.Namespace() + " curl -s -o /dev/null http://127.0.0.1:" + std::to_string(kWeb) +
             "/big.bin")
              .code == 0)
        break;
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Site() {
    nginx.Stop();
    dnsmasq.Stop();
  }
  std::string sum() { return sh("sha256sum < " + tun.Dir() + "/www/big.bin").out; }
  TunNamespace tun;
  testsupport::PeerProcess nginx, dnsmasq;
};

bool waitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 600; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string entry(const Double& d, const EcKey& client, const std::string& network, const std::string& extra = "") {
  return "{name: o, type: masque, server: 127.0.0.1, port: " + std::to_string(d.Port()) + ", private-key: '" +
         client.privateB64 + "', public-key: '" + d.PublicKey() +
         "', ip: 10.7.0.2, uri: 'https://masque.test/', sni: masque.test, udp: true, network: " + network + extra + "}";
}

class MasqueOutbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    site_ = new Site();
    client_ = new EcKey(EcKey::Make());
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete site_;
    delete client_;
  }
  void SetUp() override {
    if (!site_->tun.Ready()) GTEST_SKIP() << "network namespaces are not available";
  }

  Double::Options opts(bool h2 = false) {
    Double::Options o;
    o.h2 = h2;
    o.clientKeyDER = client_->publicDER;
    return o;
  }

  // A masque outbound built from the entry's keys, straight from its option record.
  static Result<std::shared_ptr<Masque>> build(const Double& d, const std::string& network,
                                               std::function<void(MasqueOption&)> edit = nullptr) {
    MasqueOption o;
    o.Name = "o";
    o.Server = "127.0.0.1";
    o.Port = d.Port();
    o.PrivateKey = client_->privateB64;
    o.PublicKey = d.PublicKey();
    o.IP = "10.7.0.2";
    o.URI = "https://masque.test/";
    o.SNI = "masque.test";
    o.UDP = true;
    o.Network = network;
    if (edit) edit(o);
    return NewMasque(o);
  }

  static Result<constant::ConnPtr> dialWeb(Masque& m) {
    auto md = std::make_shared<constant::Metadata>();
    md->DstIP = *IP::Parse("10.7.0.1");
    md->DstPort = kWeb;
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
    auto c = await(m.DialContext(ctx, md));
    cancel();
    return c;
  }

  static Site* site_;
  static EcKey* client_;
};
Site* MasqueOutbound::site_ = nullptr;
EcKey* MasqueOutbound::client_ = nullptr;

TEST_F(MasqueOutbound, DownloadAndDNSThroughARealKernelOnBothCarriers) {
  for (const std::string network : {"h3", "h2"}) {
    SCOPED_TRACE(network);
    Double d(site_->tun, opts(network == "h2"));
    const uint16_t mixed = testsupport::lowFreePort(), fwd = testsupport::lowFreePort();
    std::string doc = "mixed-port: " + std::to_string(mixed) +
                      "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: debug\nproxies:\n  - " +
                      entry(d, *client_, network) + "\ntunnels:\n  - {network: [udp], address: \"127.0.0.1:" +
                      std::to_string(fwd) + "\", target: \"10.7.0.1:53\", proxy: o}\nrules:\n  - MATCH,o\n";
    ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
    const std::string out = site_->tun.Dir() + "/got.bin";
    auto curl = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code} %{size_download}' --socks5-hostname 127.0.0.1:" +
                   std::to_string(mixed) + " http://10.7.0.1:" + std::to_string(kWeb) + "/big.bin");
    EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << "curl exit " << curl.code;
    EXPECT_EQ(sh("sha256sum < " + out).out, site_->sum());
    std::filesystem::remove(out);
    auto dig = sh("dig +short +time=5 +tries=3 @127.0.0.1 -p " + std::to_string(fwd) + " h.test A");
    EXPECT_EQ(dig.out, "10.9.9.9\n") << dig.code;

    auto seen = d.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "CONNECT");
    EXPECT_TRUE(seen[0].hasUserAgent);
    EXPECT_EQ(seen[0].userAgent, "");
    if (network == "h3") {
      EXPECT_EQ(seen[0].protocol, "cf-connect-ip");
      EXPECT_EQ(seen[0].capsuleProtocol, "?1");
      EXPECT_EQ(seen[0].host, "masque.test");
      EXPECT_EQ(seen[0].path, "/");
      EXPECT_EQ(seen[0].routes, masque::allRoutes());
      auto s = d.ClientSettings();
      EXPECT_EQ(http3::Lookup(s, http3::SettingH3Datagram), 1u);
      EXPECT_EQ(http3::Lookup(s, 0x276), 1u);
    } else {
      EXPECT_EQ(seen[0].protocol, "");
      EXPECT_EQ(seen[0].capsuleProtocol, "");
      EXPECT_EQ(seen[0].host, "masque.test:443");
      EXPECT_EQ(seen[0].connectProto, "cf-connect-ip");
      EXPECT_EQ(seen[0].pqEnabled, "false");
    }
    // Every packet reached the namespace with its TTL stepped down from the stack's 255 and a valid checksum.
    size_t v4 = 0;
    for (const auto& p : site_->tun.Received()) {
      if (p.size() < 20 || (p[0] >> 4) != 4) continue;
      ++v4;
      EXPECT_EQ(p[8], 254);
      EXPECT_EQ(masque::ipv4HeaderChecksum(masque::View(p.data(), 20)), uint16_t(p[10] << 8 | p[11]));
    }
    EXPECT_GT(v4, 100u);
    testsupport::StopKernel();
    testsupport::CloseTrackers();
  }
}

// With remote-dns-resolve, a name only the namespace's dnsmasq knows is resolved through the tunnel itself.
TEST_F(MasqueOutbound, NamesResolvedThroughTheTunnel) {
  Double d(site_->tun, opts());
  const uint16_t mixed = testsupport::lowFreePort();
  std::string doc = "mixed-port: " + std::to_string(mixed) +
                    "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: debug\nproxies:\n  - " +
                    entry(d, *client_, "h3", ", remote-dns-resolve: true, dns: [10.7.0.1]") + "\nrules:\n  - MATCH,o\n";
  ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
  const std::string out = site_->tun.Dir() + "/named.bin";
  auto curl = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code} %{size_download}' --socks5-hostname 127.0.0.1:" +
                 std::to_string(mixed) + " http://only.masque.test:" + std::to_string(kWeb) + "/big.bin");
  EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << "curl exit " << curl.code;
  EXPECT_EQ(sh("sha256sum < " + out).out, site_->sum());
  std::filesystem::remove(out);
  testsupport::StopKernel();
  testsupport::CloseTrackers();
}

TEST_F(MasqueOutbound, RefusalsOnBothCarriers) {
  const auto other = EcKey::Make();
  struct row {
    const char* what;
    std::string network;
    std::function<void(Double::Options&)> server;
    std::function<void(MasqueOption&)> client;
    std::string error;  // empty: the dial succeeds
    bool requestSent = true;
  };
  const std::string login =
      "login failed! Please double-check if your tls key and cert is enrolled in the Cloudflare Access service";
  std::vector<row> rows = {
      {"no datagrams", "h3", [](Double::Options& o) { o.datagrams = false; }, nullptr,
       "failed to dial connect-ip: connect-ip: server didn't enable datagrams", false},
      {"status 233 h3", "h3", [](Double::Options& o) { o.status = 233; }, nullptr, "failed to dial connect-ip: 233"},
      {"status 233 h2", "h2", [](Double::Options& o) { o.status = 233; }, nullptr, "failed to dial connect-ip: 233"},
      {"status 403 h3", "h3", [](Double::Options& o) { o.status = 403; }, nullptr,
       "failed to dial connect-ip: connect-ip: server responded with 403"},
      {"template h3", "h3", nullptr, [](MasqueOption& o) { o.URI = "https://masque.test/{target}"; },
       "failed to dial connect-ip: connect-ip: IP flow forwarding not supported", false},
      {"template h2", "h2", nullptr, [](MasqueOption& o) { o.URI = "https://masque.test/{target}"; },
       "failed to dial connect-ip over HTTP/2: connect-ip: IP flow forwarding not supported", false},
      // QUIC reports our own refusal by its alert (bad_certificate) only.
      {"foreign server key h3", "h3", nullptr, [&](MasqueOption& o) { o.PublicKey = other.publicB64; },
       "Transport error 0x12a (local): tls alert", false},
      {"foreign server key h2", "h2", nullptr, [&](MasqueOption& o) { o.PublicKey = other.publicB64; },
       "remote endpoint has a different public key than what we trust", false},
      {"foreign key, skip-cert-verify", "h3", nullptr,
       [&](MasqueOption& o) { o.PublicKey = other.publicB64, o.SkipCertVerify = true; }, ""},
      {"unknown client h3", "h3", [&](Double::Options& o) { o.clientKeyDER = other.publicDER; }, nullptr, login, false},
      {"unknown client h2", "h2", [&](Double::Options& o) { o.clientKeyDER = other.publicDER; }, nullptr, login, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto o = opts(r.network == "h2");
    if (r.server) r.server(o);
    Double d(site_->tun, o);
    auto m = build(d, r.network, r.client);
    ASSERT_TRUE(m) << m.error().Text();
    auto c = dialWeb(**m);
    if (r.error.empty()) {
      EXPECT_TRUE(c) << c.error().Text();
    } else {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().Text().find(r.error), std::string::npos) << c.error().Text();
      EXPECT_FALSE((*m)->Running());
    }
    EXPECT_EQ(!d.Requests().empty(), r.requestSent);
    (*m)->Close();
  }
}

// The certificate is made at each set-up: a day and an hour after the outbound was built, the login still works.
TEST_F(MasqueOutbound, ATunnelSetUpAfterADayLogsIn) {
  const auto later = std::chrono::system_clock::now() + 25h;
  auto o = opts();
  o.clock = [later] { return later; };
  Double d(site_->tun, o);
  auto m = build(d, "h3");
  ASSERT_TRUE(m);
  (*m)->SetClock([later] { return later; });
  auto c = dialWeb(**m);
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_EQ(d.Refusals(), 0);
  (*m)->Close();
}

TEST_F(MasqueOutbound, CapsulesTeardownAndRebuild) {
  Double d(site_->tun, opts());
  auto m = build(d, "h3");
  ASSERT_TRUE(m);
  ASSERT_TRUE(dialWeb(**m));
  ASSERT_TRUE((*m)->Running());
  // An unknown capsule and an empty DATAGRAM capsule are skipped; the tunnel carries on.
  std::vector<uint8_t> skip;
  http3::AppendCapsule(skip, 5, std::vector<uint8_t>(300, 7));
  http3::AppendCapsule(skip, 0, {});
  d.SendOnStream(skip);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE((*m)->Running());
  ASSERT_TRUE(dialWeb(**m));
  EXPECT_EQ(d.Tunnels(), 1);

  // A DATAGRAM capsule claiming close to 2^62 bytes ends the tunnel; the next dial builds another.
  std::vector<uint8_t> huge{0};
  http3::AppendVarint(huge, (uint64_t(1) << 62) - 1);
  d.SendOnStream(huge);
  EXPECT_TRUE(waitFor([&] { return !(*m)->Running(); }));
  auto c = dialWeb(**m);
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_EQ(d.Tunnels(), 2);

  // The server ending the stream tears the tunnel down too.
  d.EndStream();
  EXPECT_TRUE(waitFor([&] { return !(*m)->Running(); }));
  c = dialWeb(**m);
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_EQ(d.Tunnels(), 3);

  (*m)->Close();
  auto after = dialWeb(**m);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrCanceled())) << after.error().Text();
}

// On HTTP/2 the end of the response body ends the tunnel; the next dial opens another over a new connection.
TEST_F(MasqueOutbound, AnEndedHTTP2StreamTearsDownAndTheNextDialRebuilds) {
  tarvolen::test::logLines logs;
  Double d(site_->tun, opts(true));
  auto m = build(d, "h2");
  ASSERT_TRUE(m);
  ASSERT_TRUE(dialWeb(**m));
  d.EndStream();
  EXPECT_TRUE(waitFor([&] { return !(*m)->Running(); }));
  auto c = dialWeb(**m);
  EXPECT_TRUE(c) << c.error().Text();
  EXPECT_EQ(d.Tunnels(), 2);
  bool closedSeen = false;
  for (const auto& l : logs.Lines())
    closedSeen |= l.find("[Masque](o) connection closed while reading from IP connection: use of closed network connection") !=
                  std::string::npos;
  EXPECT_TRUE(closedSeen);
  (*m)->Close();
}

TEST_F(MasqueOutbound, OptionsChecks) {
  Double d(site_->tun, opts());
  struct row {
    std::function<void(MasqueOption&)> edit;
    const char* error;
  };
  const row rows[] = {
      {[](MasqueOption& o) { o.URI.clear(); }, "masque: uri is required"},
      {[](MasqueOption& o) { o.SNI.clear(); }, "masque: sni is required"},
      {[](MasqueOption& o) { o.IP.clear(); }, "missing local address"},
      {[](MasqueOption& o) { o.IP = "10.7.0"; }, "ip address parse error: "},
      {[](MasqueOption& o) { o.IPv6 = "fd00::x"; }, "ipv6 address parse error: "},
      {[](MasqueOption& o) { o.PrivateKey.clear(); }, "failed to parse private key: "},
      {[](MasqueOption& o) { o.PublicKey = "%%"; }, "failed to decode public key: "},
  };
  for (const auto& r : rows) {
    auto m = build(d, "h3", r.edit);
    ASSERT_FALSE(m) << r.error;
    EXPECT_TRUE(m.error().Text().starts_with(r.error)) << m.error().Text();
  }
  // A key of another algorithm cannot be pinned.
  auto ed = ca::NewRandomTLSKeyPair("ed25519");
  auto m = build(d, "h3", [&](MasqueOption& o) { o.PublicKey = masquetest::b64(masquetest::spkiOf(ed->Certificate)); });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "failed to assert public key as ECDSA");

  MasqueOption p;
  p.IP = "10.0.0.2", p.IPv6 = "fd00::2/64";
  auto pre = p.Prefixes();
  ASSERT_TRUE(pre);
  EXPECT_EQ((*pre)[0].String(), "10.0.0.2/32");
  EXPECT_EQ((*pre)[1].String(), "fd00::2/64");
  // mtu 0 means 1280.
  auto built = build(d, "h3");
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)->device()->MTU(), 1280);
}

}  // namespace
}  // namespace korvel::outbound
