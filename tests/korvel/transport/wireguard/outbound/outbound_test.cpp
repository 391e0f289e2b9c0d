// The "wireguard" outbound through a real kernel's mixed port against Debian's wireguard-go in namespaces of its
// own, with nginx and dnsmasq behind the peer's tunnel address: a download and DNS with a pre-shared key and
// keep-alive, two peers split by allowed-ips with their reserved bytes checked on the way, a refused AmneziaWG
// entry beside a working one, and AmneziaWG against a scripted peer that checks its junk, padding and headers.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "korvel/adapter/outbound/wireguard.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/log/log.h"
#include "tests/support/await.h"
#include "tests/support/kernel_fixture.h"
#include "tests/support/log_lines.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"
#include "tests/support/relay.h"
#include "tests/support/shell.h"
#include "tests/support/wireguard_env.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;
using testsupport::sh;

constexpr size_t kBig = 1u << 20;
constexpr uint16_t kWeb = 8080;

// The peer's side: wireguard-go, nginx and dnsmasq in one namespace.
struct Site {
  Site(const std::string& tag, std::string address, unsigned seed) : env(tag, address, "10.7.0.2"), address(address) {
    const std::string d = env.Dir();
    std::filesystem::create_directories(d + "/www");
    testsupport::WriteRandomFile(d + "/www/big.bin", kBig, seed);
    std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(
        d, "  server {\n    listen 0.0.0.0:" + std::to_string(kWeb) + ";\n    root " + d + "/www;\n  }\n");
    nginx.Start(env.InNamespace({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"}));
    dnsmasq.Start(env.InNamespace({"dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                                   "--user=root", "--address=/h.test/10.9.9.9",
                                   "--address=/only.wg.test/" + address}));
  }
  ~Site() {
    nginx.Stop();
    dnsmasq.Stop();
  }
  std::string sum() { return sh("sha256sum < " + env.Dir() + "/www/big.bin").out; }

  testsupport::WireGuardEnv env;
  std::string address;
  testsupport::PeerProcess nginx, dnsmasq;
};

void apply(const std::vector<std::string>& proxies, uint16_t mixed, const std::string& rest = "") {
  std::string doc = "mixed-port: " + std::to_string(mixed) +
                    "\nbind-address: 127.0.0.1\nallow-lan: false\nmode: rule\nlog-level: debug\nproxies:\n";
  for (const auto& p : proxies) doc += "  - " + p + "\n";
  doc += rest + "rules:\n  - MATCH,o\n";
  ASSERT_TRUE(testsupport::ApplyKernel(doc, mixed));
}

std::string download(uint16_t mixed, const std::string& host, const std::string& dir) {
  const std::string out = dir + "/got.bin";
  auto curl = sh("curl -sS --max-time 60 -o " + out + " -w '%{http_code} %{size_download}' --socks5-hostname 127.0.0.1:" +
                 std::to_string(mixed) + " http://" + host + ":" + std::to_string(kWeb) + "/big.bin");
  EXPECT_EQ(curl.out, "200 " + std::to_string(kBig)) << "curl exit " << curl.code;
  auto sum = sh("sha256sum < " + out).out;
  std::filesystem::remove(out);
  return sum;
}

// Bytes 1 to 3 of every datagram a relay saw in one direction.
std::set<std::string> reservedSeen(testsupport::UDPRelay& r, bool toServer) {
  std::set<std::string> out;
  for (auto& s : r.Log())
    if (s.toServer == toServer && s.packet.size() > 3) out.insert({char(s.packet[1]), char(s.packet[2]), char(s.packet[3])});
  return out;
}

// Zeroes what we set, so the peer sees a plain message, and marks what comes back.
void rewrite(bool toServer, std::vector<uint8_t>& p) {
  if (p.size() <= 3) return;
  const uint8_t v = toServer ? 0 : 0x5a;
  p[1] = p[2] = p[3] = v;
}

class WireGuardOutbound : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_ = new Site("a", "10.7.0.1", 31);
    b_ = new Site("b", "10.8.0.1", 32);
  }
  static void TearDownTestSuite() {
    testsupport::StopKernel();
    delete a_;
    delete b_;
  }
  void SetUp() override {
    if (!a_->env.Ready() || !b_->env.Ready()) GTEST_SKIP() << "network namespaces are not available";
  }
  static Site *a_, *b_;
};
Site* WireGuardOutbound::a_ = nullptr;
Site* WireGuardOutbound::b_ = nullptr;

TEST_F(WireGuardOutbound, DownloadDNSPresharedKeyAndKeepalive) {
  auto& env = a_->env;
  ASSERT_TRUE(env.Start(true));
  testsupport::UDPRelay relay([&env] { return env.PeerSocket(); }, {}, rewrite);
  tarvolen::test::logLines logs;
  const uint16_t mixed = testsupport::lowFreePort(), fwd = testsupport::lowFreePort(), awgFwd = testsupport::lowFreePort();
  const std::string entry = "{name: o, type: wireguard, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
                            ", ip: 10.7.0.2, private-key: '" + env.Key("client.key") + "', public-key: '" +
                            env.Key("server.pub") + "', pre-shared-key: '" + env.Key("psk") +
                            "', reserved: AQID, persistent-keepalive: 2, udp: true}";
  // An entry whose AmneziaWG block the engine refuses loads beside it and leaves it alone.
  const std::string awg = "{name: awg, type: wireguard, server: 127.0.0.1, port: 9, ip: 10.7.0.3, private-key: '" +
                          env.Key("client.key") + "', public-key: '" + env.Key("server.pub") +
                          "', amnezia-wg-option: {jc: 4, h1: '5'}}";
  apply({entry, awg}, mixed,
        "tunnels:\n  - {network: [udp], address: \"127.0.0.1:" + std::to_string(fwd) +
            "\", target: \"10.7.0.1:53\", proxy: o}\n  - {network: [udp], address: \"127.0.0.1:" +
            std::to_string(awgFwd) + "\", target: \"10.7.0.1:53\", proxy: awg}\n");
  EXPECT_EQ(download(mixed, "10.7.0.1", env.Dir()), a_->sum());
  auto dig = sh("dig +short +time=5 +tries=2 @127.0.0.1 -p " + std::to_string(fwd) + " h.test A");
  EXPECT_EQ(dig.out, "10.9.9.9\n") << dig.code;
  // The AmneziaWG entry (junk packets without their sizes) answers each use with its refusal; the plain one goes
  // on working.
  for (int i = 0; i < 2; ++i) sh("dig +short +time=1 +tries=1 @127.0.0.1 -p " + std::to_string(awgFwd) + " h.test A");
  size_t refusals = 0;
  for (const auto& l : logs.Lines())
    if (l.find("setup wireguard: ipc: amnezia-wg: junk packets need jmax") != std::string::npos) ++refusals;
  EXPECT_GE(refusals, 2u);
  EXPECT_EQ(sh("dig +short +time=5 +tries=2 @127.0.0.1 -p " + std::to_string(fwd) + " h.test A").out, "10.9.9.9\n");
  // The peer saw a handshake with the pre-shared key, and keep-alives arrive while idle.
  auto hs = env.Wg("show " + env.Interface() + " latest-handshakes");
  EXPECT_NE(hs.find(env.Key("client.pub")), std::string::npos) << hs;
  EXPECT_EQ(hs.find("\t0\n"), std::string::npos) << hs;
  EXPECT_NE(env.Wg("show " + env.Interface() + " preshared-keys").find(env.Key("psk")), std::string::npos);
  const auto idle = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(5s);
  int keepalives = 0;
  for (auto& s : relay.Log())
    if (s.toServer && s.at > idle && s.packet.size() == 32 && s.packet[0] == 4) ++keepalives;
  EXPECT_GE(keepalives, 1);
  // Top-level reserved bytes on everything we sent; the peer's replies reached the engine zeroed (it takes
  // nothing else).
  EXPECT_EQ(reservedSeen(relay, true), (std::set<std::string>{"\x01\x02\x03"}));
  testsupport::CloseTrackers();

  // Keys stay out of the log, at debug level too.
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find(env.Key("client.key")), std::string::npos) << l;
    EXPECT_EQ(l.find(env.Key("psk")), std::string::npos) << l;
    EXPECT_EQ(l.find("private_key="), std::string::npos) << l;
  }
}

TEST_F(WireGuardOutbound, TwoPeersSplitByAllowedIPsWithTheirReservedBytes) {
  ASSERT_TRUE(a_->env.Start(false));
  ASSERT_TRUE(b_->env.Start(false));
  testsupport::UDPRelay ra([] { return a_->env.PeerSocket(); }, {}, rewrite);
  testsupport::UDPRelay rb([] { return b_->env.PeerSocket(); }, {}, rewrite);
  const uint16_t mixed = testsupport::lowFreePort();
  // One private key for both peers: each wireguard-go knows us by the same public key.
  const std::string peer = "{server: 127.0.0.1, port: ";
  const std::string entry =
      "{name: o, type: wireguard, ip: 10.7.0.2, private-key: '" + a_->env.Key("client.key") +
      "', reserved: [7, 8, 9], udp: true, peers: [" + peer + std::to_string(ra.Port()) + ", public-key: '" +
      a_->env.Key("server.pub") + "', allowed-ips: [10.7.0.0/24], reserved: [1, 2, 3]}, " + peer +
      std::to_string(rb.Port()) + ", public-key: '" + b_->env.Key("server.pub") + "', allowed-ips: [10.8.0.0/24]}]}";
  // b's peer must know our key too.
  ASSERT_EQ(sh("ip netns exec " + b_->env.Namespace() + " wg set " + b_->env.Interface() + " peer " +
               b_->env.Key("client.pub") + " remove peer " + a_->env.Key("client.pub") + " allowed-ips 10.7.0.2/32")
                .code,
            0);
  apply({entry}, mixed);
  EXPECT_EQ(download(mixed, "10.7.0.1", a_->env.Dir()), a_->sum());
  EXPECT_EQ(download(mixed, "10.8.0.1", b_->env.Dir()), b_->sum());
  EXPECT_EQ(reservedSeen(ra, true), (std::set<std::string>{"\x01\x02\x03"}));
  EXPECT_EQ(reservedSeen(rb, true), (std::set<std::string>{"\x07\x08\x09"}));
  EXPECT_FALSE(reservedSeen(rb, false).empty());
  testsupport::CloseTrackers();
}

// A name only the peer's dnsmasq knows, resolved through the tunnel.
TEST_F(WireGuardOutbound, NamesResolvedThroughTheTunnel) {
  auto& env = a_->env;
  ASSERT_TRUE(env.Start(false));
  testsupport::UDPRelay relay([&env] { return env.PeerSocket(); });
  const uint16_t mixed = testsupport::lowFreePort();
  apply({"{name: o, type: wireguard, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
         ", ip: 10.7.0.2, private-key: '" + env.Key("client.key") + "', public-key: '" + env.Key("server.pub") +
         "', udp: true, remote-dns-resolve: true, dns: [10.7.0.1]}"},
        mixed);
  EXPECT_EQ(download(mixed, "only.wg.test", env.Dir()), a_->sum());
  testsupport::CloseTrackers();
}

// A peer that never answers the handshake, for want of the right key or of anyone there, ends the dial with the
// reason after 5 s, not with the dial's own deadline.
TEST_F(WireGuardOutbound, UnansweredHandshakeSaysSo) {
  auto& env = a_->env;
  ASSERT_TRUE(env.Start(false));
  testsupport::UDPRelay relay([&env] { return env.PeerSocket(); });
  // Bound and never read: datagrams vanish without a port-unreachable.
  int quiet = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t al = sizeof a;
  ::getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &al);
  struct Case {
    std::string name;
    uint16_t port;
    std::string peerKey;
  };
  const Case cases[] = {
      {"wrong peer key", relay.Port(), env.Key("client.pub")},
      {"nobody there", ntohs(a.sin_port), env.Key("server.pub")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = adapter::ParseProxy(*structure::FromYAML(
        YAML::Load("{name: o, type: wireguard, server: 127.0.0.1, port: " + std::to_string(c.port) +
                   ", ip: 10.7.0.2, private-key: '" + env.Key("client.key") + "', public-key: '" + c.peerKey + "'}")));
    ASSERT_TRUE(p) << p.error().Text();
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = *IP::Parse("10.7.0.1");
    m->DstPort = kWeb;
    const auto start = std::chrono::steady_clock::now();
    auto conn = testsupport::await([&]() -> net::Task<Result<constant::ConnPtr>> {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
      auto r = co_await (*p)->DialContext(ctx, m);
      cancel();
      co_return r;
    }());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), "no handshake answer from 127.0.0.1:" + std::to_string(c.port) + " within 5 s");
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 10s);
    (*p)->Close();
  }
  ::close(quiet);
}

// AmneziaWG against a peer written from its description, which takes an initiation only after its junk and
// answers in the changed framing: 10 MiB exact, and the junk, padding and message types seen on the wire.
TEST_F(WireGuardOutbound, AmneziaWGThroughAScriptedPeer) {
  struct awg {
    int jc = 5, jmin = 40, jmax = 70, s1 = 15, s2 = 18;
    uint32_t h1 = 1020325451, h2 = 3288052141, h3 = 1766607858, h4 = 2528465083;
  } o;
  constexpr size_t kTen = 10u << 20;
  testsupport::WireGuardEnv env("c", "10.9.0.1", "10.7.0.2");
  ASSERT_TRUE(env.Ready());
  const std::string d = env.Dir();
  std::filesystem::create_directories(d + "/www");
  testsupport::WriteRandomFile(d + "/www/ten.bin", kTen, 41);
  std::ofstream(d + "/nginx.conf") << testsupport::NginxConf(
      d, "  server {\n    listen 0.0.0.0:" + std::to_string(kWeb) + ";\n    root " + d + "/www;\n  }\n");
  testsupport::PeerProcess nginx(env.InNamespace({"nginx", "-e", d + "/nginx-error.log", "-p", d, "-c", d + "/nginx.conf"}));
  auto n = [](auto v) { return std::to_string(v); };
  const std::string stats = d + "/stats.json";
  testsupport::PeerProcess peer(env.InNamespace(
      {"/usr/bin/python3", std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/awg_peer.py", "--port",
       n(testsupport::WireGuardEnv::kPort), "--private-key", env.Key("server.key"), "--client-public-key",
       env.Key("client.pub"), "--tun", env.Interface(), "--address", "10.9.0.1", "--client", "10.7.0.2", "--stats",
       stats, "--jc", n(o.jc), "--jmin", n(o.jmin), "--jmax", n(o.jmax), "--s1", n(o.s1), "--s2", n(o.s2), "--h1",
       n(o.h1), "--h2", n(o.h2), "--h3", n(o.h3), "--h4", n(o.h4)}));
  for (int i = 0; i < 100 && !std::filesystem::exists(stats); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(stats)) << "the scripted peer did not start";
  testsupport::UDPRelay relay([&env] { return env.PeerSocket(); });
  const uint16_t mixed = testsupport::lowFreePort();
  apply({"{name: o, type: wireguard, server: 127.0.0.1, port: " + n(relay.Port()) + ", ip: 10.7.0.2, private-key: '" +
         env.Key("client.key") + "', public-key: '" + env.Key("server.pub") + "', udp: true, amnezia-wg-option: {jc: " +
         n(o.jc) + ", jmin: " + n(o.jmin) + ", jmax: " + n(o.jmax) + ", s1: " + n(o.s1) + ", s2: " + n(o.s2) +
         ", h1: '" + n(o.h1) + "', h2: '" + n(o.h2) + "', h3: '" + n(o.h3) + "', h4: '" + n(o.h4) + "'}}"},
        mixed);
  const std::string out = d + "/got.bin";
  auto curl = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code} %{size_download}' --socks5-hostname 127.0.0.1:" +
                 n(mixed) + " http://10.9.0.1:" + n(kWeb) + "/ten.bin");
  EXPECT_EQ(curl.out, "200 " + n(kTen)) << "curl exit " << curl.code;
  EXPECT_EQ(sh("sha256sum < " + out).out, sh("sha256sum < " + d + "/www/ten.bin").out);
  testsupport::CloseTrackers();

  // What the peer took: every initiation after its junk, nothing in WireGuard's own framing.
  std::this_thread::sleep_for(700ms);
  auto got = boost::json::parse(testsupport::readFile(stats)).as_object();
  EXPECT_GE(got.at("junk_ok").as_int64(), 1) << got;
  EXPECT_EQ(got.at("junk_bad").as_int64(), 0) << got;
  EXPECT_EQ(got.at("plain_framing").as_int64(), 0) << got;
  EXPECT_GT(got.at("transport_in").as_int64(), 1000) << got;
  // The relay's view of the same: Jc datagrams of Jmin to Jmax bytes before each initiation, padded and typed as
  // set; the peer's response padded and typed; transport under its type both ways; no plain type word anywhere.
  auto type = [](const std::vector<uint8_t>& p, size_t at) {
    return p.size() >= at + 4 ? uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                                    uint32_t(p[at + 3]) << 24
                              : 0u;
  };
  size_t initiations = 0, responses = 0, sent = 0, received = 0, junk = 0;
  std::set<size_t> junkSizes;
  for (const auto& s : relay.Log()) {
    const auto& p = s.packet;
    EXPECT_FALSE(type(p, 0) >= 1 && type(p, 0) <= 4) << "a plain WireGuard message of " << p.size() << " bytes";
    if (s.toServer && p.size() == 148 + size_t(o.s1) && type(p, o.s1) == o.h1) {
      EXPECT_EQ(junk, size_t(o.jc)) << "junk datagrams before initiation " << initiations;
      ++initiations, junk = 0;
    } else if (s.toServer && type(p, 0) == o.h4) {
      ++sent;
    } else if (s.toServer) {
      EXPECT_GE(p.size(), size_t(o.jmin));
      EXPECT_LE(p.size(), size_t(o.jmax));
      junkSizes.insert(p.size());
      ++junk;
    } else if (p.size() == 92 + size_t(o.s2) && type(p, o.s2) == o.h2) {
      ++responses;
    } else {
      EXPECT_EQ(type(p, 0), o.h4) << p.size();
      ++received;
    }
  }
  EXPECT_GE(initiations, 1u);
  EXPECT_GE(responses, 1u);
  EXPECT_GT(junkSizes.size(), 1u) << "the junk's sizes do not vary";
  EXPECT_GT(sent, 1000u);
  EXPECT_GT(received, kTen / 1500);
  std::filesystem::remove(out);
}

}  // namespace
}  // namespace korvel::outbound
