// The "wireguard" outbound through a real kernel's mixed port against Debian's wireguard-go in namespaces of its
// own, with nginx and dnsmasq behind the peer's tunnel address: a download and DNS with a pre-shared key and
// keep-alive, two peers split by allowed-ips with their reserved bytes checked on the way, and AmneziaWG entries
// beside a working one.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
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
  // Entries with an AmneziaWG block load beside it and leave it alone.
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
  // The AmneziaWG entry answers each use with its refusal; the plain one goes on working.
  for (int i = 0; i < 2; ++i) sh("dig +short +time=1 +tries=1 @127.0.0.1 -p " + std::to_string(awgFwd) + " h.test A");
  size_t refusals = 0;
  for (const auto& l : logs.Lines())
    if (l.find("setup wireguard: amnezia-wg: engine is not supported yet") != std::string::npos) ++refusals;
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

}  // namespace
}  // namespace korvel::outbound
