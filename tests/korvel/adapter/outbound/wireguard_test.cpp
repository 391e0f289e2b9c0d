// The "wireguard" outbound without a peer: the configuration text it gives its engine, its construction errors,
// the endpoint refresh on a test clock, and the refusals that stay.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "korvel/adapter/outbound/wireguard.h"
#include "korvel/adapter/parser/parser.h"
#include "korvel/common/base/base64.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/component/resolver/host.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/metadata.h"
#include "tests/support/await.h"

namespace korvel::outbound {
namespace {

using namespace std::chrono_literals;

// b64 and hexOf write the same 32-byte key in two forms: base64 as the options take it, hex as the
// engine's configuration text has it. Tests tell keys apart by their fill byte, so a peer built
// with 4 appears as hexOf(4).
std::string b64(uint8_t fill) {
  std::vector<uint8_t> k(32, fill);
  return EncodeBase64(std::span<const uint8_t>(k), Base64::Std);
}
std::string hexOf(uint8_t fill) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) s += d[fill >> 4], s += d[fill & 15];
  return s;
}

WireGuardOption base() {
  WireGuardOption o;
  o.Name = "w";
  o.IP = "172.16.0.2";
  o.PrivateKey = b64(1);
  o.Peer.Server = "127.0.0.1";
  o.Peer.Port = 51820;
  o.Peer.PublicKey = b64(2);
  return o;
}

WireGuardPeerOption peer(std::string server, uint8_t key, std::vector<std::string> allowed) {
  WireGuardPeerOption p;
  p.Server = std::move(server);
  p.Port = 51820;
  p.PublicKey = b64(key);
  p.AllowedIPs = std::move(allowed);
  return p;
}

// With `update` false this is the whole configuration, with true only the endpoint changes. A
// failure is recorded and gives "", so the caller's comparison still runs.
std::string conf(const std::shared_ptr<WireGuard>& w, bool update = false) {
  auto r = testsupport::await(w->genIpcConf(Context::Background(), update));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : "";
}

constant::MetadataPtr udpTo(const std::string& ip) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->DstIP = *IP::Parse(ip);
  m->DstPort = 53;
  return m;
}

// Replaces the process-wide hosts table as a whole, so each call must list again the names that
// should stay. A test that uses it has to end with SetHostsTable(nullptr), or its entries would
// leak into later tests.
void hosts(std::vector<std::pair<std::string, std::string>> entries) {
  trie::DomainTrie<resolver::HostValue> t;
  for (auto& [name, ip] : entries) ASSERT_FALSE(t.Insert(name, *resolver::NewHostValue({ip})));
  resolver::SetHostsTable(std::make_shared<const resolver::Hosts>(std::move(t)));
}

TEST(WireGuardConf, FullText) {
  const std::string key = "private_key=" + hexOf(1) + "\n";
  const std::string top = "public_key=" + hexOf(2) + "\nendpoint=127.0.0.1:51820\n";
  struct Case {
    const char* name;
    std::function<void(WireGuardOption&)> edit;
    std::string want;
  } cases[] = {
      {"ipv4 only", [](auto&) {}, key + top + "allowed_ip=0.0.0.0/0\n"},
      {"both families", [](auto& o) { o.IPv6 = "fd00::2"; }, key + top + "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n"},
      {"ipv6 only, psk, keep-alive",
       [](auto& o) {
         o.IP = "";
         o.IPv6 = "fd00::2/64";
         o.Peer.PreSharedKey = b64(3);
         o.PersistentKeepalive = 25;
       },
       key + top + "preshared_key=" + hexOf(3) + "\nallowed_ip=::/0\npersistent_keepalive_interval=25\n"},
      {"peers",
       [](auto& o) {
         // Once Peers is filled, the single Peer from base() is left out of the text, while the
         // keep-alive set here is repeated for each listed peer. Reserved bytes have no line in
         // the text, and an IPv6 endpoint gets brackets.
         o.PersistentKeepalive = 5;
         auto a = peer("127.0.0.3", 4, {"10.0.0.0/8", "fd00::/8"});
         a.Reserved = {1, 2, 3};
         a.PreSharedKey = b64(5);
         auto b = peer("::1", 6, {"192.168.0.0/16"});
         o.Peers = {a, b};
       },
       key + "public_key=" + hexOf(4) + "\nendpoint=127.0.0.3:51820\npreshared_key=" + hexOf(5) +
           "\nallowed_ip=10.0.0.0/8\nallowed_ip=fd00::/8\npersistent_keepalive_interval=5\npublic_key=" + hexOf(6) +
           "\nendpoint=[::1]:51820\nallowed_ip=192.168.0.0/16\npersistent_keepalive_interval=5\n"},
      {"amnezia block",
       [](auto& o) {
         // Only the keys that are set get a line. conf() just produces text, so jc without jmax
         // passes here, although the engine refuses that pair when the outbound is used, as
         // RefusedConfigurationAnswersEveryUse shows.
         AmneziaWGOption a;
         a.JC = 4;
         a.H1 = "5";
         a.ITime = 60;
         o.AmneziaWG = a;
       },
       key + "jc=4\nh1=5\nitime=60\n" + top + "allowed_ip=0.0.0.0/0\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = base();
    c.edit(o);
    auto w = NewWireGuard(o);
    ASSERT_TRUE(w) << w.error().Text();
    EXPECT_EQ(conf(*w), c.want);
  }
}

TEST(WireGuardConf, ConstructionErrors) {
  const std::string keys = ", private-key: '" + b64(1) + "', public-key: '" + b64(2) + "'";
  // `prefix` marks errors that end in detail from the decoder or address parser; for those only
  // the beginning is compared.
  const struct {
    std::string entry, error;
    bool prefix = false;
  } cases[] = {
      {"{ip: 10.0.0.2, reserved: [1, 2]" + keys + "}", "invalid reserved value, required 3 bytes, got 2"},
      {"{ip: 10.0.0.2, reserved: AQI=" + keys + "}", "invalid reserved value, required 3 bytes, got 2"},
      {"{ip: 10.0.0.2" + keys + ", peers: [{server: 1.1.1.1, port: 1, public-key: '" + b64(2) +
           "', allowed-ips: [0.0.0.0/0]}, {server: 1.1.1.2, port: 1, public-key: '" + b64(2) + "'}]}",
       "missing allowed_ips for peer 1"},
      {"{ip: 10.0.0.2" + keys + ", peers: [{server: 1.1.1.1, port: 1, public-key: '" + b64(2) +
           "', allowed-ips: [0.0.0.0/0], reserved: [1]}]}",
       "invalid reserved value for peer 0, required 3 bytes, got 1"},
      {"{ip: 10.0.0.2, private-key: 'not base64!', public-key: '" + b64(2) + "'}", "decode private key: ", true},
      {"{ip: 10.0.0.2, private-key: '" + b64(1) + "', public-key: '%%%'}", "decode peer public key: ", true},
      {"{ip: 10.0.0.2" + keys + ", pre-shared-key: '!'}", "decode pre shared key: ", true},
      {"{name: w" + keys + "}", "missing local address"},
      {"{ip: 10.0.0.300" + keys + "}", "ip address parse error: ", true},
      {"{ipv6: 'fd00::zz'" + keys + "}", "ipv6 address parse error: ", true},
  };
  for (auto& c : cases) {
    // substr(1) drops the entry's opening brace, so its keys continue the mapping that the shared
    // keys begin.
    auto p = adapter::ParseProxy(*structure::FromYAML(YAML::Load(
        "{name: w, type: wireguard, server: 127.0.0.1, port: 1, " + c.entry.substr(1))));
    ASSERT_FALSE(p) << c.entry;
    if (c.prefix) EXPECT_EQ(p.error().Text().rfind(c.error, 0), 0u) << p.error().Text();
    else EXPECT_EQ(p.error().Text(), c.error);
  }
  // Reserved as a list or as base64 text alike.
  for (auto r : {"[1, 2, 3]", "AQID"}) {
    auto p = adapter::ParseProxy(*structure::FromYAML(
        YAML::Load("{name: w, type: wireguard, server: 127.0.0.1, port: 1, ip: 10.0.0.2, reserved: " + std::string(r) + keys + "}")));
    EXPECT_TRUE(p) << r << ": " << p.error().Text();
  }
}

TEST(WireGuardConf, RefreshUpdatesOnlyMovedPeers) {
  hosts({{"a.test", "127.0.0.3"}, {"b.test", "127.0.0.4"}});
  auto o = base();
  o.RefreshServerIPInterval = 60;
  o.Peers = {peer("a.test", 4, {"10.1.0.0/16"}), peer("b.test", 6, {"10.2.0.0/16"})};
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w);
  // The outbound's clock reads this variable by reference, so adding to it moves the refresh
  // interval along without sleeping.
  auto now = std::chrono::system_clock::now();
  (*w)->SetClock([&now] { return now; });
  ASSERT_TRUE(testsupport::await((*w)->ListenPacketContext(Context::Background(), udpTo("10.1.0.1"))));
  wireguard::Key ka{}, kb{};
  ka.fill(4), kb.fill(6);
  // Construction does not resolve endpoints; the first use above does, so the engine is looked at
  // only after it.
  auto* e = (*w)->engine();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Peer(ka).endpoint.String(), "127.0.0.3:51820");

  hosts({{"a.test", "127.0.0.5"}, {"b.test", "127.0.0.4"}});
  now += 60s;  // not more than the interval yet
  ASSERT_TRUE(testsupport::await((*w)->ListenPacketContext(Context::Background(), udpTo("10.1.0.1"))));
  EXPECT_EQ(e->Peer(ka).endpoint.String(), "127.0.0.3:51820");
  // Now 61 s have passed, which is more than the interval of 60, so this use resolves both names
  // again and moves only the peer whose address changed.
  now += 1s;
  ASSERT_TRUE(testsupport::await((*w)->ListenPacketContext(Context::Background(), udpTo("10.1.0.1"))));
  EXPECT_EQ(e->Peer(ka).endpoint.String(), "127.0.0.5:51820");
  EXPECT_EQ(e->Peer(kb).endpoint.String(), "127.0.0.4:51820");
  // The time was renewed: a move now waits for the next interval.
  hosts({{"a.test", "127.0.0.5"}, {"b.test", "127.0.0.6"}});
  // This is 91 s after the first use but only 30 s after the refresh. Had the refresh not renewed
  // its time, b.test would be moved here.
  now += 30s;
  ASSERT_TRUE(testsupport::await((*w)->ListenPacketContext(Context::Background(), udpTo("10.1.0.1"))));
  EXPECT_EQ(e->Peer(kb).endpoint.String(), "127.0.0.4:51820");
  // The update text names the moved peer only, and nothing once nothing moved.
  EXPECT_EQ(conf(*w, true), "public_key=" + hexOf(6) + "\nupdate_only=true\nendpoint=127.0.0.6:51820\n");
  EXPECT_EQ(conf(*w, true), "");
  resolver::SetHostsTable(nullptr);
}

TEST(WireGuardConf, UnresolvableEndpointFailsThatUseOnly) {
  hosts({});
  auto o = base();
  o.Peer.Server = "nowhere.test";
  auto w = NewWireGuard(o);
  ASSERT_TRUE(w);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto first = testsupport::await((*w)->ListenPacketContext(ctx, udpTo("10.1.0.1")));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text().rfind("resolve endpoint domain: ", 0), 0u) << first.error().Text();
  hosts({{"nowhere.test", "127.0.0.7"}});
  // The earlier failure was not kept: the same outbound resolves the name again and now succeeds.
  // A configuration the engine refuses behaves the other way, as the next test shows.
  auto second = testsupport::await((*w)->ListenPacketContext(ctx, udpTo("10.1.0.1")));
  EXPECT_TRUE(second) << second.error().Text();
  cancel();
  resolver::SetHostsTable(nullptr);
}

TEST(WireGuardConf, RefusedConfigurationAnswersEveryUse) {
  const std::string keys = ", private-key: '" + b64(1) + "', public-key: '" + b64(2) + "'";
  // `extra` follows the shared keys, so the last row's private-key repeats an earlier one and has
  // to win. In the third row 10 + 56 is 66, exactly s2.
  const struct {
    std::string extra, error;
  } cases[] = {
      {", amnezia-wg-option: {jc: 4}", "setup wireguard: ipc: amnezia-wg: junk packets need jmax"},
      {", amnezia-wg-option: {h1: '5', h3: '5'}", "setup wireguard: ipc: amnezia-wg: h1 to h4 are not all different"},
      {", amnezia-wg-option: {s1: 10, s2: 66}", "setup wireguard: ipc: amnezia-wg: s1 + 56 equals s2"},
      // Keys of the newer AmneziaWG change the wire in ways the engine does not make.
      {", amnezia-wg-option: {jc: 2, jmax: 9, i1: '<b 0xf6ab3267fa>'}",
       "setup wireguard: ipc: amnezia-wg: i1 is not supported"},
      // A key of the wrong length decodes, and the engine refuses it.
      {", private-key: 'AAAAAAAAAAAAAAAAAAAAAA=='", "setup wireguard: ipc: invalid value for private_key"},
  };
  for (auto& c : cases) {
    auto p = adapter::ParseProxy(*structure::FromYAML(
        YAML::Load("{name: w, type: wireguard, server: 127.0.0.1, port: 1, ip: 10.0.0.2" + keys + c.extra + "}")));
    // Parsing must succeed, because these values are checked by the engine during setup, which
    // happens on use and not on construction.
    ASSERT_TRUE(p) << c.extra << ": " << p.error().Text();
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->DstIP = *IP::Parse("10.0.0.1");
    m->DstPort = 80;
    // The second dial checks that the refusal stays in place with the same text; the packet path
    // below must give that answer as well.
    for (int i = 0; i < 2; ++i) {
      auto d = testsupport::await((*p)->DialContext(Context::Background(), m));
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().Text(), c.error);
    }
    auto u = testsupport::await((*p)->ListenPacketContext(Context::Background(), udpTo("10.0.0.1")));
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Text(), c.error);
    (*p)->Close();
  }
}

}  // namespace
}  // namespace korvel::outbound
