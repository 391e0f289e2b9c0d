// mieru over UDP underlays: a path that drops and reorders datagrams still carries a download and a DNS answer
// through a running kernel, the sender backing off to a small window and never passing the receiver's; a
// receiver that stops reading closes its window and holds the writer back, and
// everything arrives once it reads again; an idle session keeps acknowledging every few seconds. A relay between
// the two ends opens each datagram with the user's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/format.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/mieru/engine.h"
#include "tests/korvel/transport/mieru/wire_log.h"
#include "tests/korvel/transport/shadowsocks/ss_kernel.h"
#include "tests/support/await.h"

namespace korvel::mieru {
namespace {

using namespace shadowsocks::sstest_kernel;
using Steady = std::chrono::steady_clock;

struct opened {
  bool toServer, dropped;
  Metadata md;
  Steady::time_point at;
};
std::vector<opened> openLog(wirelog::lossyRelay& r, const std::array<Key, 3>& keys) {
  std::vector<opened> out;
  for (const auto& p : r.Log())
    if (auto md = wirelog::openDatagram(keys, p.packet)) out.push_back({p.toServer, p.dropped, *md, p.at});
  return out;
}

// Data segments beyond what the other side last allowed (its unAck plus window, one probe more): the count.
int pastTheWindow(const std::vector<opened>& log) {
  std::map<std::pair<uint32_t, bool>, uint64_t> allowed;  // (session, direction of the data) -> end
  int over = 0;
  for (const auto& o : log) {
    const auto key = std::make_pair(o.md.SessionID, !o.toServer);
    if (!IsSessionProto(o.md.Type) && !o.dropped) {
      const uint64_t end = uint64_t{o.md.UnAckSeq} + o.md.Window + 1;
      auto [it, fresh] = allowed.emplace(key, end);
      if (!fresh) it->second = std::max(it->second, end);
    }
    if (IsDataProto(o.md.Type)) {
      auto it = allowed.find(std::make_pair(o.md.SessionID, o.toServer));
      const uint64_t end = it == allowed.end() ? 512 + 1 : it->second;
      if (o.md.Seq >= end) ++over;
    }
  }
  return over;
}

// For each first sending of a data segment from the server, how far it is ahead of what the client had
// acknowledged by then: the server's data in flight.
std::vector<uint32_t> downstreamAhead(const std::vector<opened>& log) {
  std::map<uint32_t, uint32_t> acked, sent;  // per session
  std::vector<uint32_t> out;
  for (const auto& o : log) {
    if (o.toServer && !IsSessionProto(o.md.Type) && !o.dropped) {
      auto& a = acked[o.md.SessionID];
      a = std::max(a, o.md.UnAckSeq);
    }
    if (!o.toServer && IsDataProto(o.md.Type)) {
      auto& top = sent[o.md.SessionID];
      if (o.md.Seq < top) continue;
      top = o.md.Seq + 1;
      out.push_back(o.md.Seq - std::min(o.md.Seq, acked[o.md.SessionID]));
    }
  }
  return out;
}

TEST_F(SSServer, MieruUDPThroughALossyPath) {
  const uint16_t mixed = lowFreePort(), udpTunnel = lowFreePort(), tcpTunnel = lowFreePort(), port = lowFreePort();
  const std::string d = dir_.string(), out = d + "/lossy-got.bin";
  testsupport::WriteRandomFile(d + "/www/lossy.bin", 2u << 20, 5);
  // 3 % dropped and 3 % held behind the next datagram, each way.
  wirelog::lossyRelay relay(port, 0.03, 0.03, 42);
  apply("{name: s, type: mieru, server: 127.0.0.1, port: " + std::to_string(relay.Port()) +
            ", transport: UDP, udp: true, username: alice, password: 'alice secret'}",
        mixed, udpTunnel, tcpTunnel,
        "{name: ssin, type: mieru, listen: 127.0.0.1, port: " + std::to_string(port) +
            ", transport: UDP, users: {alice: 'alice secret'}}");
  auto curl = sh("curl -sS --max-time 120 -o " + out + " -w '%{http_code}' --socks5 127.0.0.1:" +
                 std::to_string(mixed) + " http://127.0.0.1:" + std::to_string(web_) + "/lossy.bin");
  EXPECT_EQ(curl.out, "200");
  EXPECT_EQ(sh("cmp " + out + " " + d + "/www/lossy.bin && echo same").out, "same\n");
  EXPECT_EQ(sh("dig +short +time=3 +tries=5 @127.0.0.1 -p " + std::to_string(udpTunnel) + " h.test A | grep -v '^;;'").out,
            "10.1.2.4\n");

  const auto log = openLog(relay, wirelog::keysOf("alice", "alice secret"));
  int dropped = 0, repeated = 0;
  std::set<std::tuple<bool, uint32_t, uint32_t>> seen;
  for (const auto& o : log) {
    dropped += o.dropped;
    if (IsDataProto(o.md.Type) && !seen.insert({o.toServer, o.md.SessionID, o.md.Seq}).second) ++repeated;
  }
  EXPECT_GT(dropped, 20);
  EXPECT_GT(repeated, 20) << "lost data is sent again";
  EXPECT_EQ(pastTheWindow(log), 0);
  // The sender backs off on loss: most of the download leaves with a small window out, far below the receiver's
  // 512 segments.
  auto ahead = downstreamAhead(log);
  ASSERT_GT(ahead.size(), 1000u);
  std::nth_element(ahead.begin(), ahead.begin() + ahead.size() / 2, ahead.end());
  EXPECT_LT(ahead[ahead.size() / 2], 64u);
}

TEST(MieruUDP, StalledReaderHoldsTheWriterAndIdleSessionsKeepAcknowledging) {
  const uint16_t port = lowFreePort();
  Server server;
  ServerConfig sc;
  sc.Users = {{"alice", "alice secret"}};
  sc.Ports = {PortBinding{port, "", TransportProtocol::UDP}};
  sc.ListenHost = "127.0.0.1";
  sc.ListenPacket = [](std::string network, std::string addr) -> Result<net::PacketConnPtr> {
    auto p = inbound::ListenPacket(network, addr);
    if (!p) return Fail(p.error());
    return net::PacketConnPtr(*p);
  };
  ASSERT_FALSE(server.Store(sc));
  ASSERT_FALSE(server.Start());
  wirelog::lossyRelay relay(port);

  Client client;
  ClientConfig cc;
  cc.User = "alice";
  cc.Password = "alice secret";
  cc.ServerIP = "127.0.0.1";
  cc.Ports = {PortBinding{relay.Port(), "", TransportProtocol::UDP}};
  cc.HandshakeMode = HandshakeNoWait;
  cc.PacketDial = [](ContextPtr, std::string, std::string, std::string) -> net::Task<Result<net::PacketConnPtr>> {
    auto pc = inbound::ListenPacket("udp", "127.0.0.1:0");
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  };
  ASSERT_FALSE(client.Store(cc));
  ASSERT_FALSE(client.Start());
  const socks5::Addr target = {socks5::AtypIPv4, 127, 0, 0, 1, 0, 9};
  auto s = testsupport::await(client.DialContext(Context::Background(), "tcp", target));
  ASSERT_TRUE(s) << s.error().Text();

  constexpr size_t kTotal = 8u << 20, kChunk = 64u << 10;
  auto byteAt = [](size_t i) { return static_cast<uint8_t>(i * 31 + i / 4099); };
  std::atomic<size_t> written{0};
  auto writer = testsupport::start([](net::ConnPtr c, std::atomic<size_t>& written, auto byteAt) -> net::Task<Error> {
    std::vector<uint8_t> b(kChunk);
    for (size_t off = 0; off < kTotal; off += kChunk) {
      for (size_t i = 0; i < kChunk; ++i) b[i] = byteAt(off + i);
      auto w = co_await c->Write(std::as_bytes(std::span(b)));
      if (!w) co_return w.error();
      written += kChunk;
    }
    co_return Error();
  }(*s, written, byteAt));

  auto acc = testsupport::await(server.Accept());
  ASSERT_TRUE(acc) << acc.error().Text();
  // Nobody reads for a while: the writer gets no further than the receiver's queue and its own window of 512
  // segments each (some 1.3 MB) and the chunk under way.
  std::this_thread::sleep_for(5s);
  const size_t early = written;
  EXPECT_LT(early, size_t{2} << 20);

  auto got = testsupport::await([](net::ConnPtr c, auto byteAt) -> net::Task<Result<size_t>> {
    std::vector<std::byte> b(kChunk);
    size_t n = 0;
    c->SetReadDeadline(net::Clock::now() + 300s);
    while (n < kTotal) {
      auto r = co_await c->Read(b);
      if (!r) co_return Fail(r.error());
      for (size_t i = 0; i < *r; ++i)
        if (static_cast<uint8_t>(b[i]) != byteAt(n + i)) co_return Fail(Errorf("byte %d differs", int(n + i)));
      n += *r;
    }
    co_return n;
  }(acc->Conn, byteAt));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, kTotal);
  EXPECT_FALSE(writer.get());

  // Idle now: each side acknowledges about every 5 to 6 s, and no more often.
  const auto idle = Steady::now();
  std::this_thread::sleep_for(13s);
  const auto log = openLog(relay, wirelog::keysOf("alice", "alice secret"));
  EXPECT_EQ(pastTheWindow(log), 0);
  for (bool toServer : {true, false}) {
    SCOPED_TRACE(toServer ? "client" : "server");
    int acks = 0;
    for (const auto& o : log)
      if (o.toServer == toServer && o.at > idle + 1s && o.at < idle + 12s &&
          (o.md.Type == Proto::AckClientToServer || o.md.Type == Proto::AckServerToClient))
        ++acks;
    EXPECT_GE(acks, 1);
    EXPECT_LE(acks, 3);
  }
  (*s)->Close();
  acc->Conn->Close();
  client.Stop();
  server.Stop();
}

}  // namespace
}  // namespace korvel::mieru
