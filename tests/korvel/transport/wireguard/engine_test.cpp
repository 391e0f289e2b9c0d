// Two engines of ours on one test clock, joined by a loss-free wire: the handshake, rotation after 120 s, the
// keep-alive timers, cookie replies under load, the replay window and routing by allowed_ip; and the "set" text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvel/transport/wireguard/engine.h"
#include "korvel/transport/wireguard/ipc.h"

namespace korvel::wireguard {
namespace {

using namespace std::chrono_literals;

std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) s += d[b >> 4], s += d[b & 15];
  return s;
}

// An IPv4 packet of n payload bytes; the payload repeats tag.
std::vector<uint8_t> ipv4(const IP& src, const IP& dst, size_t n = 20, uint8_t tag = 7) {
  std::vector<uint8_t> p(20 + n, tag);
  p[0] = 0x45, p[1] = 0;
  p[2] = uint8_t((20 + n) >> 8), p[3] = uint8_t(20 + n);
  p[8] = 64, p[9] = 17;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  return p;
}

const IP kTunA = *IP::Parse("10.1.0.1"), kTunB = *IP::Parse("10.1.0.2");
const AddrPort kAddrA(*IP::Parse("192.0.2.1"), 40000), kAddrB(*IP::Parse("192.0.2.2"), 51820);

struct Pair {
  Time t = Time(std::chrono::hours(1));
  Key privA = NewPrivateKey(), privB = NewPrivateKey();
  Key pubA = PublicKey(privA), pubB = PublicKey(privB);
  Engine a{Options{.now = [this] { return t; }}};
  Engine b;
  std::vector<std::vector<uint8_t>> atA, atB;  // packets each stack got
  // What left each side and was not delivered (kept when hold is set).
  std::vector<Datagram> heldFromA, heldFromB;
  bool holdA = false, holdB = false;

  // extra lines go to each side's peer, device lines to each side's device.
  explicit Pair(int underLoad = 64, std::string extraA = "", std::string extraB = "", std::string deviceA = "",
                std::string deviceB = "")
      : b(Options{.now = [this] { return t; }, .underLoadHandshakes = underLoad}) {
    Key psk = NewPrivateKey();
    EXPECT_FALSE(a.IpcSet("private_key=" + hex(privA) + "\n" + deviceA + "public_key=" + hex(pubB) +
                          "\npreshared_key=" + hex(psk) + "\nendpoint=" + kAddrB.String() +
                          "\nallowed_ip=10.1.0.2/32\n" + extraA));
    EXPECT_FALSE(b.IpcSet("private_key=" + hex(privB) + "\n" + deviceB + "public_key=" + hex(pubA) +
                          "\npreshared_key=" + hex(psk) + "\nallowed_ip=10.1.0.1/32\n" + extraB));
  }

  // Delivers everything until the wire is quiet.
  void pump(Output out, bool fromA) {
    std::vector<std::pair<Datagram, bool>> wire;
    auto take = [&](Output& o, bool a) {
      for (auto& d : o.send) wire.push_back({std::move(d), a});
      for (auto& p : o.packets) (a ? atA : atB).push_back(std::move(p));
      o = {};
    };
    take(out, fromA);
    while (!wire.empty()) {
      auto [d, fromSideA] = std::move(wire.front());
      wire.erase(wire.begin());
      Output o;
      if (fromSideA) {
        if (holdA) {
          heldFromA.push_back(std::move(d));
          continue;
        }
        EXPECT_EQ(d.to, kAddrB);
        b.Receive(d.data, kAddrA, o);
        take(o, false);
      } else {
        if (holdB) {
          heldFromB.push_back(std::move(d));
          continue;
        }
        EXPECT_EQ(d.to, kAddrA);
        a.Receive(d.data, kAddrB, o);
        take(o, true);
      }
    }
  }
  void sendA(const std::vector<uint8_t>& p) {
    Output o;
    a.Send(p, o);
    pump(std::move(o), true);
  }
  void sendB(const std::vector<uint8_t>& p) {
    Output o;
    b.Send(p, o);
    pump(std::move(o), false);
  }
  void tick() {
    Output oa, ob;
    a.Tick(oa);
    pump(std::move(oa), true);
    b.Tick(ob);
    pump(std::move(ob), false);
  }
};

TEST(WireGuardEngine, HandshakeCarriesStagedPacketsBothWays) {
  Pair w;
  auto p = ipv4(kTunA, kTunB, 100, 1);
  w.sendA(p);
  ASSERT_EQ(w.atB.size(), 1u);
  EXPECT_EQ(w.atB[0], p);  // padding stripped
  EXPECT_EQ(w.a.stats().handshakes, 1u);
  EXPECT_EQ(w.b.stats().handshakes, 1u);
  auto q = ipv4(kTunB, kTunA, 33, 2);
  w.sendB(q);
  ASSERT_EQ(w.atA.size(), 1u);
  EXPECT_EQ(w.atA[0], q);
  EXPECT_EQ(w.a.stats().initiationsSent, 1u);
  EXPECT_EQ(w.b.stats().initiationsSent, 0u);  // the responder uses the confirmed keys
  auto info = w.a.Peer(w.pubB);
  EXPECT_TRUE(info.found && info.hasSession);
  EXPECT_EQ(info.endpoint, kAddrB);
}

TEST(WireGuardEngine, WrongPresharedKeyNeverCompletes) {
  Pair w(64, "preshared_key=" + hex(NewPrivateKey()) + "\n");
  w.sendA(ipv4(kTunA, kTunB));
  EXPECT_TRUE(w.atB.empty());
  EXPECT_EQ(w.a.stats().handshakes, 0u);
  EXPECT_GT(w.a.stats().invalidDropped, 0u);
}

TEST(WireGuardEngine, InitiatorRekeysAfter120sAndKeysStayUsable) {
  Pair w;
  w.sendA(ipv4(kTunA, kTunB));
  w.t += 119s;
  w.sendA(ipv4(kTunA, kTunB));
  EXPECT_EQ(w.a.stats().initiationsSent, 1u);
  w.t += 2s;
  w.sendA(ipv4(kTunA, kTunB));
  EXPECT_EQ(w.a.stats().initiationsSent, 2u);
  EXPECT_EQ(w.a.stats().handshakes, 2u);
  EXPECT_EQ(w.atB.size(), 3u);
  // Both directions on the new keys.
  w.sendB(ipv4(kTunB, kTunA));
  w.sendA(ipv4(kTunA, kTunB));
  EXPECT_EQ(w.atA.size(), 1u);
  EXPECT_EQ(w.atB.size(), 4u);
  // Past the reject time without traffic the old keys are not used: a new handshake first.
  w.t += 181s;
  w.sendA(ipv4(kTunA, kTunB));
  EXPECT_EQ(w.a.stats().initiationsSent, 3u);
  EXPECT_EQ(w.atB.size(), 5u);
}

TEST(WireGuardEngine, KeepaliveTimers) {
  Pair w(64, "persistent_keepalive_interval=25\n");
  // Persistent keep-alive starts a handshake on its own.
  w.tick();
  EXPECT_EQ(w.a.stats().handshakes, 1u);
  const uint64_t base = w.a.stats().keepalivesSent;
  w.t += 24s;
  w.tick();
  EXPECT_EQ(w.a.stats().keepalivesSent, base);
  w.t += 1s;
  w.tick();
  EXPECT_EQ(w.a.stats().keepalivesSent, base + 1);
  // Passive keep-alive: B got data and sent nothing for 10 s.
  w.sendA(ipv4(kTunA, kTunB));
  const uint64_t bBase = w.b.stats().keepalivesSent;
  w.t += 9s;
  w.tick();
  EXPECT_EQ(w.b.stats().keepalivesSent, bBase);
  w.t += 1s;
  w.tick();
  EXPECT_EQ(w.b.stats().keepalivesSent, bBase + 1);
}

TEST(WireGuardEngine, RetriesAndGivesUpWithoutAnswer) {
  Pair w;
  w.holdA = true;
  w.sendA(ipv4(kTunA, kTunB));
  EXPECT_EQ(w.a.stats().initiationsSent, 1u);
  for (int i = 0; i < 30; ++i) {
    w.t += 5400ms;
    w.tick();
  }
  // Every 5 s (and a bit) for 90 s, then nothing more.
  EXPECT_GE(w.a.stats().initiationsSent, 16u);
  EXPECT_LE(w.a.stats().initiationsSent, 18u);
}

uint32_t typeAt(const std::vector<uint8_t>& d, size_t at) {
  return d.size() < at + 4 ? 0 : uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
                                     uint32_t(d[at + 3]) << 24;
}

TEST(WireGuardEngine, CookieReplyUnderLoadThenMac2Admits) {
  // In WireGuard's framing and in AmneziaWG's (padding and types; junk would only add datagrams).
  for (const std::string device : {"", "s1=7\ns2=20\nh1=101\nh2=102\nh3=103\nh4=104\n"}) {
    SCOPED_TRACE(device);
    Pair w(2, "", "", device, device);
    w.holdA = true;
    w.sendA(ipv4(kTunA, kTunB));
    ASSERT_EQ(w.heldFromA.size(), 1u);
    auto init = w.heldFromA[0];
    w.heldFromA.clear();
    // Three copies within a second: the third finds the responder loaded and gets a cookie reply.
    Output o;
    for (int i = 0; i < 3; ++i) w.b.Receive(init.data, kAddrA, o);
    EXPECT_EQ(w.b.stats().cookieRepliesSent, 1u);
    ASSERT_EQ(o.send.size(), 2u);  // the response to the first, the cookie reply
    Output toA;
    EXPECT_EQ(o.send[1].data.size(), kCookieReplySize);
    EXPECT_EQ(typeAt(o.send[1].data, 0), device.empty() ? 3u : 103u);
    w.a.Receive(o.send[1].data, kAddrB, toA);
    EXPECT_EQ(w.a.stats().cookiesReceived, 1u);
    // The retry carries mac2; a loaded responder admits it.
    w.t += 5400ms;
    Output retry;
    w.a.Tick(retry);
    ASSERT_EQ(retry.send.size(), 1u);
    Output flood;
    for (int i = 0; i < 3; ++i) w.b.Receive(init.data, kAddrA, flood);
    const uint64_t cookies = w.b.stats().cookieRepliesSent;
    w.holdA = false;
    w.pump(std::move(retry), true);
    EXPECT_EQ(w.b.stats().cookieRepliesSent, cookies);
    EXPECT_EQ(w.a.stats().handshakes, 1u);
    ASSERT_EQ(w.atB.size(), 1u);
  }
}

TEST(WireGuardEngine, ReplayedAndTooOldCountersDropped) {
  Pair w;
  w.sendA(ipv4(kTunA, kTunB));
  w.holdA = true;
  for (int i = 0; i < 2100; ++i) w.sendA(ipv4(kTunA, kTunB, 20, uint8_t(i)));
  ASSERT_EQ(w.heldFromA.size(), 2100u);
  auto deliver = [&](size_t i) {
    Output o;
    w.b.Receive(w.heldFromA[i].data, kAddrA, o);
    return o.packets.size();
  };
  EXPECT_EQ(deliver(0), 1u);
  EXPECT_EQ(deliver(0), 0u);
  EXPECT_EQ(w.b.stats().replayDropped, 1u);
  EXPECT_EQ(deliver(2099), 1u);
  EXPECT_EQ(deliver(10), 0u);   // 2089 behind the newest
  EXPECT_EQ(deliver(100), 1u);  // 1999 behind: inside the window, not seen yet
  EXPECT_EQ(deliver(100), 0u);
  EXPECT_EQ(w.b.stats().replayDropped, 3u);
  // A tampered datagram is not counted as seen.
  auto bad = w.heldFromA[200].data;
  bad.back() ^= 1;
  Output o;
  w.b.Receive(bad, kAddrA, o);
  EXPECT_TRUE(o.packets.empty());
  EXPECT_EQ(deliver(200), 1u);
}

TEST(WireGuardEngine, RoutesByAllowedIPAndChecksSources) {
  Pair w(64, "", "");
  w.sendA(ipv4(kTunA, kTunB));
  Output o;
  w.a.Send(ipv4(kTunA, *IP::Parse("10.9.9.9")), o);
  EXPECT_TRUE(o.send.empty());
  EXPECT_EQ(w.a.stats().unroutedDropped, 1u);
  // B may only speak for 10.1.0.2 at A.
  w.b.IpcSet("public_key=" + hex(w.pubA) + "\nallowed_ip=0.0.0.0/0\n");
  w.sendB(ipv4(*IP::Parse("10.1.0.99"), kTunA));
  EXPECT_TRUE(w.atA.empty());
  EXPECT_EQ(w.a.stats().sourceDropped, 1u);
  // A second peer takes a wider prefix; the longest match wins; naming a prefix again moves it.
  Key c = PublicKey(NewPrivateKey());
  const AddrPort addrC(*IP::Parse("192.0.2.3"), 1);
  ASSERT_FALSE(w.a.IpcSet("public_key=" + hex(c) + "\nendpoint=" + addrC.String() + "\nallowed_ip=10.0.0.0/8\n"));
  Output toC, toB;
  w.a.Send(ipv4(kTunA, *IP::Parse("10.7.0.1")), toC);
  ASSERT_EQ(toC.send.size(), 1u);
  EXPECT_EQ(toC.send[0].to, addrC);
  EXPECT_EQ(toC.send[0].data.size(), kInitiationSize);
  w.a.Send(ipv4(kTunA, kTunB), toB);
  ASSERT_EQ(toB.send.size(), 1u);
  EXPECT_EQ(toB.send[0].to, kAddrB);
  ASSERT_FALSE(w.a.IpcSet("public_key=" + hex(c) + "\nallowed_ip=10.1.0.2/32\n"));
  Output moved;
  w.a.Send(ipv4(kTunA, kTunB), moved);
  ASSERT_EQ(moved.send.size(), 0u);  // staged for C, whose handshake is already under way
  EXPECT_EQ(w.atB.size(), 1u);
}

TEST(WireGuardEngine, ReservedBytesSetAreNotOurs) {
  Pair w;
  w.holdA = true;
  w.sendA(ipv4(kTunA, kTunB));
  auto d = w.heldFromA.at(0).data;
  d[2] = 9;
  Output o;
  w.b.Receive(d, kAddrA, o);
  EXPECT_TRUE(o.send.empty());
  EXPECT_EQ(w.b.stats().invalidDropped, 1u);
}

TEST(WireGuardEngine, AmneziaFramingOnTheWireAndOnlyIt) {
  const std::string obf = "jc=3\njmin=10\njmax=30\ns1=7\ns2=20\nh1=101\nh2=102\nh3=103\nh4=104\n";
  {
    Pair w(64, "", "", obf, obf);
    w.holdA = true;
    w.sendA(ipv4(kTunA, kTunB, 60, 3));
    // Three junk datagrams, then the padded initiation under its own type.
    auto sent = w.heldFromA;
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_GE(sent[i].data.size(), 10u);
      EXPECT_LE(sent[i].data.size(), 30u);
    }
    EXPECT_EQ(sent[3].data.size(), kInitiationSize + 7);
    EXPECT_EQ(typeAt(sent[3].data, 7), 101u);
    // Junk reaches the responder as nothing; the initiation as one.
    w.holdA = false;
    Output o;
    for (size_t i = 0; i < 3; ++i) w.b.Receive(sent[i].data, kAddrA, o);
    EXPECT_TRUE(o.send.empty());
    w.b.Receive(sent[3].data, kAddrA, o);
    ASSERT_EQ(o.send.size(), 1u);
    EXPECT_EQ(o.send[0].data.size(), kResponseSize + 20);
    EXPECT_EQ(typeAt(o.send[0].data, 20), 102u);
    w.pump(std::move(o), false);
    ASSERT_EQ(w.atB.size(), 1u);
    w.holdB = true;
    w.sendB(ipv4(kTunB, kTunA, 40, 4));
    ASSERT_EQ(w.heldFromB.size(), 1u);
    EXPECT_EQ(typeAt(w.heldFromB[0].data, 0), 104u);
  }
  // Either side in WireGuard's own framing meets nothing it takes.
  for (bool obfuscatedA : {true, false}) {
    Pair w(64, "", "", obfuscatedA ? obf : "", obfuscatedA ? "" : obf);
    w.sendA(ipv4(kTunA, kTunB));
    EXPECT_TRUE(w.atB.empty());
    EXPECT_EQ(w.a.stats().handshakes + w.b.stats().handshakes, 0u);
  }
}

TEST(WireGuardIpc, ParsesTheSetText) {
  Key k = NewPrivateKey();
  auto cfg = ParseIpcSet("private_key=" + hex(k) + "\nlisten_port=0\nreplace_peers=true\npublic_key=" + hex(k) +
                         "\nupdate_only=true\nendpoint=[2001:db8::1]:51820\npreshared_key=" + hex(k) +
                         "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\nallowed_ip=10.0.0.9/8\n"
                         "allowed_ip=::/0\nprotocol_version=1\npublic_key=" + hex(k) + "\nremove=true\n\n");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(*cfg->PrivateKey, k);
  EXPECT_TRUE(cfg->ReplacePeers);
  ASSERT_EQ(cfg->Peers.size(), 2u);
  auto& p = cfg->Peers[0];
  EXPECT_TRUE(p.UpdateOnly && p.ReplaceAllowedIPs && !p.Remove);
  EXPECT_EQ(p.Endpoint->String(), "[2001:db8::1]:51820");
  EXPECT_EQ(*p.PersistentKeepalive, 25);
  ASSERT_EQ(p.AllowedIPs.size(), 2u);
  EXPECT_EQ(p.AllowedIPs[0].String(), "10.0.0.0/8");
  EXPECT_TRUE(cfg->Peers[1].Remove);
  EXPECT_FALSE(cfg->Amnezia);
  auto awg = ParseIpcSet("jc=2\njmin=5\njmax=9\ns1=3\ns2=4\nh1=11\nh2=12\nh3=13\nh4=4294967295\n");
  ASSERT_TRUE(awg) << awg.error().Text();
  ASSERT_TRUE(awg->Amnezia);
  EXPECT_EQ(awg->Amnezia->jc, 2);
  EXPECT_EQ(awg->Amnezia->jmax, 9);
  EXPECT_EQ(awg->Amnezia->s2, 4u);
  EXPECT_EQ(awg->Amnezia->h4, 4294967295u);

  const std::string pk = "public_key=" + hex(k) + "\n";
  const struct {
    std::string text, error;
  } bad[] = {
      {"private_key=abcd\n", "ipc: invalid value for private_key"},
      {"private_key=" + std::string(64, 'g') + "\n", "ipc: invalid value for private_key"},
      {"mtu=1400\n", "ipc: invalid device key"},
      {"jc=4\n", "ipc: amnezia-wg: junk packets need jmax"},
      {"jc=4\njmin=9\njmax=8\n", "ipc: amnezia-wg: jmin is above jmax"},
      {"jmax=1281\n", "ipc: invalid value for jmax"},
      {"s1=1133\n", "ipc: amnezia-wg: s1 is too large"},
      {"h4=4294967296\n", "ipc: invalid value for h4"},
      {"s3=1\n", "ipc: amnezia-wg: s3 is not supported"},
      {"noequals\n", "ipc: line without '='"},
      {pk + "endpoint=host:1\n", "ipc: invalid value for endpoint"},
      {pk + "allowed_ip=10.0.0.300/8\n", "ipc: invalid value for allowed_ip"},
      {pk + "persistent_keepalive_interval=70000\n", "ipc: invalid value for persistent_keepalive_interval"},
      {pk + "protocol_version=2\n", "ipc: invalid value for protocol_version"},
      {pk + "h1=5\n", "ipc: invalid peer key"},
  };
  for (auto& c : bad) {
    auto r = ParseIpcSet(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(WireGuardIpc, UpdateOnlyLeavesUnknownPeersAlone) {
  Engine e;
  Key k = PublicKey(NewPrivateKey());
  ASSERT_FALSE(e.IpcSet("private_key=" + hex(NewPrivateKey()) + "\npublic_key=" + hex(k) +
                        "\nupdate_only=true\nendpoint=1.2.3.4:5\n"));
  EXPECT_FALSE(e.Peer(k).found);
  ASSERT_FALSE(e.IpcSet("public_key=" + hex(k) + "\nendpoint=1.2.3.4:5\n"));
  ASSERT_FALSE(e.IpcSet("public_key=" + hex(k) + "\nupdate_only=true\nendpoint=1.2.3.4:6\n"));
  EXPECT_EQ(e.Peer(k).endpoint.String(), "1.2.3.4:6");
  // A bad text changes nothing.
  EXPECT_TRUE(e.IpcSet("public_key=" + hex(k) + "\nendpoint=1.2.3.4:7\nallowed_ip=x\n"));
  EXPECT_EQ(e.Peer(k).endpoint.String(), "1.2.3.4:6");
}

}  // namespace
}  // namespace korvel::wireguard
