// The Hysteria2 records against the protocol's examples, fragmentation, the salamander and gecko layers; then
// our client against our server on loopback: streams and fragmented UDP over every layer, the rate choice, a
// wrong password meeting the masquerade, and port hopping across a set of server sockets.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <thread>

#include "korvel/common/base/first_of.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/hysteria2/client.h"
#include "korvel/transport/hysteria2/server.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"

namespace korvel::hysteria2 {
namespace {

using testsupport::await;
using namespace std::chrono_literals;
template <class T>
using Task = net::Task<T>;

// Two lowercase digits per byte, high half first, so records can be compared with hex written in
// the test.
std::string hex(View v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s.push_back(d[b >> 4]);
    s.push_back(d[b & 15]);
  }
  return s;
}

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The request reads as 4401, the two-byte varint of 0x401, then 0f for the 15 address bytes, the
// address, and 00 for no padding.
TEST(Hysteria2Wire, FactSheetExamples) {
  EXPECT_EQ(hex(TCPRequest("example.com:443", "")), "44010f6578616d706c652e636f6d3a34343300");
  UDPMessage m;
  m.SessionID = 1;
  m.Addr = "1.1.1.1:53";
  m.Data = bytes("q");
  // Session ID in four bytes, packet ID 0 in two, fragment index 0, fragment count 1, then the
  // address length 0a, the address and the data.
  EXPECT_EQ(hex(m.Pack()), "0000000100000001" "0a" "312e312e312e313a3533" "71");
  SalamanderObfuscator s("password");
  const uint8_t salt[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t key[32];
  s.KeyStream(salt, key);
  // The key stream depends on the password and the salt alone, so a fixed salt gives a fixed value
  // to compare with.
  EXPECT_EQ(hex(View(key, 32)), "b18636448f2d5960abcca2380a00791933f86edeb2ac102f29e3b2d171f4163c");

  // The records read back, also when they arrive in pieces.
  auto req = TCPRequest("[::1]:8080", RandomPadding(64, 512), false);
  // Every proper prefix must give a successful but empty result, meaning "read more". An error is
  // kept for malformed records, so a caller can tell a slow stream from a bad one.
  for (size_t cut = 0; cut < req.size(); ++cut) {
    auto part = ParseTCPRequest(View(req).first(cut));
    ASSERT_TRUE(part);
    EXPECT_FALSE(*part);
  }
  auto whole = ParseTCPRequest(req);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->addr, "[::1]:8080");
  // The consumed count tells the caller where the stream's own data begins. The record built with
  // false as last argument starts at the address length, which is where the parser starts too.
  EXPECT_EQ((*whole)->consumed, req.size());
  auto resp = TCPResponse(false, "refused", "xx");
  auto rh = ParseTCPResponse(resp);
  ASSERT_TRUE(rh && *rh);
  EXPECT_FALSE((*rh)->ok);
  EXPECT_EQ((*rh)->msg, "refused");
  // Limits: an empty or 2049-byte address, 4097 bytes of padding.
  Bytes bad;
  // The first varint is the address length, so a lone 0 is an empty address, and 2049 is refused
  // before any address byte has arrived.
  AppendVarint(bad, 0);
  EXPECT_FALSE(ParseTCPRequest(bad));
  bad.clear();
  AppendVarint(bad, 2049);
  EXPECT_FALSE(ParseTCPRequest(bad));
  bad = TCPRequest("a:1", "", false);
  // With no padding the record ends in a zero length byte. Replacing it by 4097 shows that the
  // limit is applied to the announced length, as no padding follows.
  bad.pop_back();
  AppendVarint(bad, 4097);
  EXPECT_FALSE(ParseTCPRequest(bad));

  // A message needs one payload byte after its address.
  auto packed = m.Pack();
  EXPECT_TRUE(UDPMessage::Parse(packed));
  // The payload is the single byte "q", so this leaves a record that ends right after its address.
  packed.pop_back();
  EXPECT_FALSE(UDPMessage::Parse(packed));
}

// The header takes 20 bytes here: 8 fixed, 1 for the address length and 11 of address. A limit of
// 1200 leaves 1180 for data, so 3000 bytes go as 1180, 1180 and 640.
TEST(Hysteria2Wire, FragmentsJoinInAnyOrderAndAPartialPacketIsDropped) {
  UDPMessage m;
  m.SessionID = 7;
  m.PacketID = 99;
  m.Addr = "10.0.0.1:53";
  m.Data.resize(3000);
  // The counting bytes differ across the fragment boundaries, so fragments joined in the wrong
  // order would not compare equal.
  std::iota(m.Data.begin(), m.Data.end(), 0);
  auto frags = FragUDPMessage(m, 1200);
  ASSERT_EQ(frags.size(), 3u);
  for (auto& f : frags) EXPECT_LE(f.Pack().size(), 1200u);
  Defragger d;
  EXPECT_FALSE(d.Feed(frags[2]));
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_FALSE(d.Feed(frags[0]));  // a duplicate completes nothing
  auto got = d.Feed(frags[1]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, m.Data);
  EXPECT_EQ(got->Addr, m.Addr);
  // Another packet ID abandons the partial one, either way round.
  auto other = frags;
  // The same three fragments under packet ID 100, to be mixed with those of ID 99.
  for (auto& f : other) f.PacketID = 100;
  EXPECT_FALSE(d.Feed(frags[0]));
  EXPECT_FALSE(d.Feed(other[0]));
  // Going back to ID 99 drops what was held for 100, and the next line drops 99 again. Packet 100
  // then holds its fragments 1 and 2 and completes when its first is sent once more.
  EXPECT_FALSE(d.Feed(frags[1]));
  EXPECT_FALSE(d.Feed(other[1]));
  EXPECT_FALSE(d.Feed(other[2]));  // its first fragment went with the switch
  auto late = d.Feed(other[0]);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Data, m.Data);
  // A header alone larger than the datagram cannot be sent.
  EXPECT_TRUE(FragUDPMessage(m, 10).empty());
}

// Salamander adds an 8-byte salt and has no integrity check, so a wrong password still returns the
// full length. Gecko splits long-header packets into frames, which the assembler joins by sender
// and packet ID.
TEST(Hysteria2Layers, SalamanderAndGecko) {
  SalamanderObfuscator a("secret"), b("secret"), other("Secret");
  Bytes in = bytes("a QUIC datagram of some length");
  Bytes wire(in.size() + 8), out(in.size());
  ASSERT_EQ(a.Obfuscate(in, wire), in.size() + 8);
  ASSERT_EQ(b.Deobfuscate(wire, out), in.size());
  EXPECT_EQ(out, in);
  ASSERT_EQ(other.Deobfuscate(wire, out), in.size());
  EXPECT_NE(out, in);
  // Eight bytes are the salt alone, with nothing to open.
  EXPECT_EQ(b.Deobfuscate(View(wire).first(8), out), 0u);

  // Long-header packets go in 2 to 8 frames within the sizes; short-header ones as they are.
  std::mt19937 r(5);
  GeckoAssembler g;
  // The first length lies far below the 512-byte minimum, so its frames need padding; the last
  // exceeds the 1200-byte maximum. Cut to a byte, the lengths give the distinct IDs 20, 176 and
  // 228.
  for (size_t len : {20u, 1200u, 1252u}) {
    Bytes pkt(len);
    for (auto& x : pkt) x = uint8_t(r());
    // The top bit marks a QUIC long header, which is what makes the splitter cut the packet.
    pkt[0] = 0xc3;
    auto frames = GeckoSplit(pkt, uint8_t(len), 512, 1200);
    ASSERT_GE(frames.size(), 2u);
    ASSERT_LE(frames.size(), 8u);
    for (auto& f : frames) {
      // The 8 added on both sides is the salamander salt that goes in front of a frame on the
      // wire.
      EXPECT_LE(f.size() + 8, 1200u + kGeckoHeader + 8);
      EXPECT_GE(f.size() + 8, 512u);
    }
    std::optional<Bytes> joined;
    // The frames are fed last to first, so frame 0 completes the packet. The decrement inside the
    // condition ends the unsigned count at 0 without wrapping.
    for (size_t i = frames.size(); i-- > 0;) {
      auto x = g.Feed("peer", frames[i]);
      if (i) EXPECT_FALSE(x);
      else joined = x;
      if (i == frames.size() - 1) EXPECT_FALSE(g.Feed("peer", frames[i]));  // duplicate
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(*joined, pkt);
  }
  Bytes shortPkt = bytes("\x41 short header");
  ASSERT_EQ(GeckoSplit(shortPkt, 1, 512, 1200).size(), 1u);
  // 0x41 has the top bit clear, so the assembler hands the packet back at once and keeps no state
  // for it.
  EXPECT_EQ(*g.Feed("peer", shortPkt), shortPkt);
  // Bounded state: eight partial packets per sender, and they expire.
  Bytes pkt(100, 0xc0);
  auto now = GeckoAssembler::Clock::now();
  // Ten packets with one frame each never complete; the count for this sender must stop at eight.
  for (uint8_t id = 0; id < 10; ++id) g.Feed("busy", GeckoSplit(pkt, id, 0, 1200)[0], now);
  EXPECT_EQ(g.Pending(), 8u);
  auto f = GeckoSplit(pkt, 200, 0, 1200);
  EXPECT_FALSE(g.Feed("busy", f[0], now));
  // Nine seconds on, a frame from another sender is enough to clear the busy one's stale packets,
  // so a sender that falls silent does not hold memory. The time is passed in, so the test need
  // not wait.
  g.Feed("quiet", f[0], now + 9s);
  EXPECT_EQ(g.Pending(), 1u);
  // Malformed frames: a count of 1, an index past the count, padding past the end.
  EXPECT_FALSE(g.Feed("x", Bytes{0x80, 1, 0x01, 0, 0, 9}));
  // The third byte holds the frame index in its high half and the count in its low half: 0x32 is
  // index 3 of 2.
  EXPECT_FALSE(g.Feed("x", Bytes{0x80, 1, 0x32, 0, 0, 9}));
  // The two bytes after the index and count announce 9 bytes of padding, but one byte is left.
  EXPECT_FALSE(g.Feed("x", Bytes{0x80, 1, 0x02, 0, 9, 9}));
}

// Sockets on loopback for the client.
class loopbackDialer final : public constant::Dialer {
 public:
  // The client should ask for packet sockets; a stream dial through this dialer fails, and so does
  // the test that caused it.
  Task<Result<net::ConnPtr>> DialContext(ContextPtr, std::string, std::string) override { co_return Fail("no"); }
  // The arguments are ignored: the socket is unconnected, and the destination is given with the
  // datagrams.
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, std::string, std::string, AddrPort) override {
    auto pc = net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }
};

// Echoes until the read or a write fails, then closes the write side so the peer sees the end of
// the stream.
Task<void> echoStream(net::ConnPtr c) {
  std::vector<std::byte> buf(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    if (!co_await c->Write(std::span(buf).first(*n))) break;
  }
  c->CloseWrite();
}

// Each datagram back to its sender from the address it was sent to.
Task<void> echoPackets(net::PacketConnPtr pc) {
  // Large enough for the biggest UDP payload, so an echoed datagram is not cut.
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await pc->ReadFrom(buf);
    if (!r) co_return;
    if (!co_await pc->WriteTo(std::span(buf).first(r->first), r->second)) co_return;
  }
}

// What the server's handlers saw. They run on the runtime while the test reads from its own
// thread, so the fields are touched under mu.
struct served {
  std::mutex mu;
  std::vector<std::string> tcp, users, congestion;
  int masqueraded = 0;
};

// A Hysteria2 server on loopback whose handlers echo traffic and record it in seen, with a factory
// for clients that trust its certificate. The sockets are bound first because the clients need
// their ports.
struct node {
  std::shared_ptr<served> seen = std::make_shared<served>();
  std::vector<std::shared_ptr<net::PacketConn>> sockets;
  std::shared_ptr<Server> server;
  ServerConfig cfg;

  // More than one port makes the clients hop. tx is the server's own send rate, 0 for none, and
  // ignore makes it disregard the rates a client states.
  explicit node(ObfsConfig obfs, size_t ports = 1, uint64_t tx = 0, bool ignore = false) {
    cfg.TLS.certificate = quic::testlink::PairOf(quic::testlink::cert());
    cfg.TLS.alpn = {"h3"};
    cfg.Obfs = obfs;
    // Password first, then the user name that the handlers are given.
    cfg.Users = {{"right password", "alice"}, {"second", "bob"}};
    cfg.SendBPS = tx;
    cfg.RecvBPS = 0;
    cfg.IgnoreClientBandwidth = ignore;
    // The handlers hold the record itself, not the node, so one still running when the node is
    // destroyed writes to live memory.
    auto seen = this->seen;
    // The inner block releases the mutex before the coroutine suspends. Held across co_await, it
    // would block the others for the whole echo and might be unlocked on another thread.
    cfg.HandleTCP = [seen](net::ConnPtr c, std::string addr, std::string user, HostPort) -> Task<void> {
      {
        std::lock_guard lk(seen->mu);
        seen->tcp.push_back(addr);
        seen->users.push_back(user);
      }
      co_await echoStream(std::move(c));
    };
    cfg.HandleUDP = [seen](net::PacketConnPtr pc, std::string user, HostPort) -> Task<void> {
      {
        std::lock_guard lk(seen->mu);
        seen->users.push_back(user);
      }
      co_await echoPackets(std::move(pc));
    };
    cfg.Masquerade = [seen](http::ResponseWriter& w, http::ServerRequest& r) -> Task<void> {
      {
        std::lock_guard lk(seen->mu);
        ++seen->masqueraded;
      }
      // Just "/" exists on this site. A failed authentication request asks for another path and
      // gets the 404 that the wrong password test looks for.
      std::string body = "site " + r.Path;
      w.WriteHeader(r.Path == "/" ? 200 : 404);
      co_await w.Write(std::as_bytes(std::span(body)));
    };
    // Recorded as controller and rate in one text, such as "brutal 2000000" or "bbr 0".
    cfg.OnAuthenticated = [seen](const std::string&, const std::string& cc, uint64_t bps) {
      std::lock_guard lk(seen->mu);
      seen->congestion.push_back(cc + " " + std::to_string(bps));
    };
    for (size_t i = 0; i < ports; ++i) sockets.push_back(*net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0)));
    auto s = Server::New(cfg, std::vector<net::PacketConnPtr>(sockets.begin(), sockets.end()));
    EXPECT_TRUE(s) << s.error().Text();
    server = *s;
    // The server is a parameter and not a capture: parameters are copied into the coroutine's
    // frame, while captures would go with the temporary lambda at the first suspension.
    runtime::Spawn([](std::shared_ptr<Server> s) -> Task<void> { co_await s->Serve(); }(server));
  }
  // The serving coroutine has its own reference, so dropping the pointer would not stop it; Close
  // has to.
  ~node() { server->Close(); }
  uint16_t port(size_t i = 0) const { return sockets[i]->LocalAddr().Port(); }

  // The configuration is also left in hopClient, so a test can change it and build its own client.
  ClientPtr client(const std::string& password, ObfsConfig obfs, uint64_t tx = 0, uint64_t rx = 0) {
    ClientConfig c;
    c.ServerAddr = "127.0.0.1:" + std::to_string(port());
    c.Password = password;
    c.Obfs = obfs;
    c.SendBPS = tx;
    c.RecvBPS = rx;
    c.PacketDialer = std::make_shared<loopbackDialer>();
    // Dials over the socket that the client's packet dialer gives, trusting the test certificate
    // under the name "localhost".
    c.QuicDial = [](ContextPtr, std::string addr, constant::DialerPtr pd, quic::Config q,
                    bool) -> Task<Result<quic::QuicConnPtr>> {
      auto to = AddrPort::Parse(addr);
      auto pc = co_await pd->ListenPacket(Context::Background(), "udp", "", *to);
      if (!pc) co_return Fail(pc.error());
      quic::ClientTLS t;
      t.config = quic::testlink::Trusting(quic::testlink::cert());
      t.serverName = "localhost";
      t.alpn = {"h3"};
      co_return co_await quic::QuicConn::Dial(*pc, HostPort(*to), t, q);
    };
    // With a single socket the list stays empty and the client keeps to the port in ServerAddr.
    for (size_t i = 0; i < sockets.size() && sockets.size() > 1; ++i) c.ServerPorts.push_back(port(i));
    hopClient = std::move(c);
    auto made = Client::New(hopClient);
    EXPECT_TRUE(made);
    return *made;
  }
  ClientConfig hopClient;
};

// The same seed gives the same bytes, so a failure can be repeated, and different seeds tell one
// round trip from another.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 r(seed);
  for (auto& ch : s) ch = char(r());
  return s;
}

// Writes data and reads as much back.
Task<Result<std::string>> roundTrip(net::ConnPtr c, std::string data) {
  std::string back;
  auto writer = [](net::ConnPtr c, std::string data) -> Task<Error> {
    // A megabyte goes out as 18 writes, 17 of 60000 bytes and one of 28576.
    for (size_t off = 0; off < data.size(); off += 60000) {
      auto n = std::min<size_t>(60000, data.size() - off);
      auto w = co_await c->Write(std::as_bytes(std::span(data.data() + off, n)));
      if (!w) co_return w.error();
    }
    co_return Error();
  };
  // Writing runs beside the reading below. The peer echoes as it reads, so sending everything
  // first could fill the flow control windows both ways and stall. A write error is not passed on;
  // it shows up as a read that fails.
  runtime::Spawn([](auto w, net::ConnPtr c, std::string d) -> Task<void> { co_await w(c, std::move(d)); }(writer, c, data));
  std::vector<std::byte> buf(64 * 1024);
  while (back.size() < data.size()) {
    // The limit applies to one read, not to the whole transfer, so a slow but moving stream
    // passes.
    auto n = co_await WithTimeout(c->Read(buf), 30s);
    if (!n) co_return Fail(n.error());
    back.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  co_return back;
}

// Datagrams may be lost, so the message is sent up to five times with 2 s for an answer. A late
// echo of an earlier try serves as well, as the data is the same.
Task<Result<std::string>> udpRoundTrip(net::PacketConnPtr pc, std::string data, HostPort to) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto w = co_await pc->WriteTo(std::as_bytes(std::span(data)), to);
    if (!w) co_return Fail(w.error());
    pc->SetReadDeadline(net::Clock::now() + 2s);
    std::vector<std::byte> buf(65536);
    auto r = co_await pc->ReadFrom(buf);
    if (!r) continue;
    // A wrong source address is a fault and not a loss, so it fails at once instead of trying
    // again.
    if (r->second.String() != to.String()) co_return Fail("from " + r->second.String());
    co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
  }
  co_return Fail("no answer");
}

// Client and server get the same layer, and one connection carries a 1 MiB stream and then a UDP
// session.
TEST(Hysteria2Engine, StreamsAndFragmentedUDPOverEveryLayer) {
  const std::vector<ObfsConfig> layers = {{}, {"salamander", "obfs pw"}, {"gecko", "obfs pw", 600, 1100}};
  for (const auto& obfs : layers) {
    SCOPED_TRACE(obfs.Type);
    node n(obfs);
    auto c = n.client("right password", obfs);
    auto s = await(c->DialTCP(Context::Background(), "example.test:443"));
    ASSERT_TRUE(s) << s.error().Text();
    auto data = pattern(1 << 20, 3);
    auto back = await(roundTrip(*s, data));
    ASSERT_TRUE(back) << back.error().Text();
    // Compared as a bool, so a mismatch does not print a megabyte of random bytes.
    EXPECT_TRUE(*back == data);
    (*s)->Close();

    auto u = await(c->ListenUDP(Context::Background()));
    ASSERT_TRUE(u) << u.error().Text();
    // 3000 bytes need fragments both ways.
    auto big = pattern(3000, 4);
    // Nothing is sent to this address: the server's handler echoes the datagram, and the address
    // must come back as the reply's source.
    auto got = await(udpRoundTrip(*u, big, *HostPort::Parse("10.9.8.7:53")));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(*got == big);
    (*u)->Close();

    std::lock_guard lk(n.seen->mu);
    EXPECT_EQ(n.seen->tcp, std::vector<std::string>{"example.test:443"});
    // One entry comes from the stream and one from the UDP session.
    for (auto& user : n.seen->users) EXPECT_EQ(user, "alice");
    EXPECT_EQ(n.seen->masqueraded, 0);
    c->Close(Error("done"));
  }
}

// The server paces at the lower of its own rate and the client's receive rate, with 0 meaning no
// limit: 2000000 against 5000000 gives 2000000. A side without a rate to use runs BBR.
TEST(Hysteria2Engine, RatesChooseBrutalElseBBR) {
  struct row {
    uint64_t serverTx, clientTx, clientRx;
    bool ignore;
    std::string server, client;
  };
  const row rows[] = {
      {0, 0, 0, false, "bbr 0", "bbr"},                       // no rates at all
      {0, 0, 5000000, false, "brutal 5000000", "bbr"},        // the client's receive rate paces the server
      {2000000, 0, 5000000, false, "brutal 2000000", "bbr"},  // capped by the server's own
      {0, 3000000, 5000000, true, "bbr 0", "bbr"},            // "auto": both run their controllers
      {0, 3000000, 0, false, "bbr 0", "brutal"},              // server 0: the client's own rate
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.server + " / " + r.client);
    node n({}, 1, r.serverTx, r.ignore);
    auto c = n.client("second", {}, r.clientTx, r.clientRx);
    auto s = await(c->DialTCP(Context::Background(), "a.test:1"));
    ASSERT_TRUE(s) << s.error().Text();
    auto info = c->Info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->congestion, r.client);
    // -1 is how the client notes the server's "auto" answer; 0 is a server that states no receive
    // limit.
    EXPECT_EQ(info->rx, r.ignore ? -1 : 0);
    EXPECT_TRUE(info->udp);
    std::lock_guard lk(n.seen->mu);
    EXPECT_EQ(n.seen->congestion, std::vector<std::string>{r.server});
    c->Close(Error("done"));
  }
}

// The layer's password is right and the user's is wrong, so the request does reach the server's
// HTTP side.
TEST(Hysteria2Engine, AWrongPasswordMeetsTheMasqueradeAndFails) {
  node n({"salamander", "pw"});
  auto c = n.client("wrong", {"salamander", "pw"});
  auto s = await(c->DialTCP(Context::Background(), "a.test:1"));
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("status code: 404"), std::string::npos) << s.error().Text();
  // The connection is closed as a protocol error.
  std::lock_guard lk(n.seen->mu);
  // The handler counts before it answers, so the count is in place once the dial has failed. One
  // request means that the client did not try again.
  EXPECT_EQ(n.seen->masqueraded, 1);
  EXPECT_TRUE(n.seen->tcp.empty());
}

// Speaks QUIC directly instead of through the Hysteria2 client, so the authentication request is
// never sent.
TEST(Hysteria2Engine, UnauthenticatedProxyStreamsAreRefused) {
  node n({});
  auto pc = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  quic::ClientTLS t;
  t.config = quic::testlink::Trusting(quic::testlink::cert());
  t.serverName = "localhost";
  t.alpn = {"h3"};
  quic::Config q;
  q.enableDatagrams = true;
  auto conn = await(quic::QuicConn::Dial(pc, HostPort(IP::V4(127, 0, 0, 1), n.port()), t, q));
  ASSERT_TRUE(conn) << conn.error().Text();
  auto h3 = http3::Client::New(*conn);
  ASSERT_TRUE(h3);
  auto st = await((*conn)->OpenStreamSync());
  ASSERT_TRUE(st);
  // The same record an authenticated client sends to open a proxy stream.
  auto req = TCPRequest("a.test:1", "");
  // The write may succeed, since it hands over bytes before the server has judged them; the
  // refusal is looked for in the read below.
  ASSERT_TRUE(await((*st)->Write(std::as_bytes(std::span(req)))));
  std::vector<std::byte> buf(64);
  auto r = await(WithTimeout((*st)->Read(buf), 10s));
  EXPECT_FALSE(r);
  // A page of the site is served.
  std::string body;
  // Fetched over the same connection, which shows that refusing the stream did not end it.
  auto page = await((*h3)->Get("localhost", "/", [&](View v) { body.append(v.begin(), v.end()); }));
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(body, "site /");
  (*h3)->Close();
  std::lock_guard lk(n.seen->mu);
  EXPECT_TRUE(n.seen->tcp.empty());
}

TEST(Hysteria2Engine, HoppingAcrossThePortSetKeepsTheStream) {
  for (const auto& obfs : std::vector<ObfsConfig>{{}, {"gecko", "pw"}}) {
    SCOPED_TRACE(obfs.Type);
    node n(obfs, 3);
    // The hop ticker fires whenever the test lets it.
    auto ticks = std::make_shared<Chan<int>>(16);
    // Called to fill hopClient with the port set; the client it returns is dropped in favour of
    // the one built below with its own ticker.
    n.client("right password", obfs);
    auto cfg = n.hopClient;
    // The interval is ignored. A tick returns true and causes a hop; the closed channel returns
    // false and ends the hopping.
    cfg.HopTicker = [ticks](std::chrono::nanoseconds) -> Task<bool> {
      auto v = co_await ticks->Recv();
      co_return v.has_value();
    };
    auto c = *Client::New(cfg);
    auto s = await(c->DialTCP(Context::Background(), "h.test:1"));
    ASSERT_TRUE(s) << s.error().Text();
    for (int hop = 0; hop < 3; ++hop) {
      // The same stream is used throughout, so the rounds after the first run across a hop.
      auto data = pattern(256 << 10, unsigned(hop));
      auto back = await(roundTrip(*s, data));
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_TRUE(*back == data);
      // The third tick comes after the last data, so the close below is what has to travel over
      // that hop.
      ticks->TrySend(1);
    }
    ticks->Close();
    (*s)->Close();
    // Taken before Close so that the end of the connection can still be awaited afterwards.
    auto q = c->Connection();
    c->Close(Error("done"));
    await(q->Done());
    // The close reached the server through the port hopped to last.
    for (int i = 0; i < 200 && n.server->Live() > 0; ++i) std::this_thread::sleep_for(50ms);
    // The wait above gives the server up to 10 s; a session still live then would mean that the
    // close did not arrive.
    EXPECT_EQ(n.server->Live(), 0u);
  }
}

}  // namespace
}  // namespace korvel::hysteria2

namespace korvel::hysteria2 {
namespace {

// The realm's own pieces: STUN against RFC 5769's IPv4 sample response (with SOFTWARE, MESSAGE-INTEGRITY and
// FINGERPRINT around the address), punch datagrams, and the socket layer that keeps both away from QUIC.
TEST(Hysteria2Realm, StunPunchesAndTheSharedSocket) {
  // Type 0x0101, length 0x3c (60 bytes after the 20-byte header), the magic cookie and the
  // transaction ID. Address and port are XORed with the cookie: 0xa147 ^ 0x2112 is 0x8055, port
  // 32853, and 0xe112a643 ^ 0x2112a442 is 192.0.2.1.
  const Bytes sample = {0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6,
                        0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76,
                        0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1,
                        0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3,
                        0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7, 0x80, 0x28, 0x00,
                        0x04, 0xc0, 0x7d, 0x4c, 0x96};
  stun::TransactionID id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  auto mapped = stun::ParseBindingResponse(sample, id);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->String(), "192.0.2.1:32853");
  auto other = id;
  other[11] ^= 1;
  EXPECT_FALSE(stun::ParseBindingResponse(sample, other));  // another transaction
  EXPECT_FALSE(stun::ParseBindingResponse(View(sample).first(sample.size() - 4), id));  // length disagrees
  // A request is the bare 20-byte header with length 0, which is also how the server thread below
  // recognises one.
  EXPECT_EQ(hex(stun::BindingRequest(id)), "000100002112a442b7e7a701bc34d686fa87dfae");

  const Bytes nonce(16, 7), key(32, 9);
  // The punch depends on both nonce and key; changing either must make the check fail.
  auto punch = MakePunch(nonce, key);
  ASSERT_EQ(punch.size(), kPunchSize);
  EXPECT_TRUE(IsPunch(punch, nonce, key));
  EXPECT_FALSE(IsPunch(punch, Bytes(16, 8), key));
  EXPECT_FALSE(IsPunch(punch, nonce, Bytes(32, 1)));
  EXPECT_NE(MakePunch(nonce, key), punch);  // a fresh salt each time

  // A STUN server and a peer on loopback: the mapped address is what the server saw, the expected punch is
  // taken out with its sender, and anything else reaches the reader.
  auto rawA = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto peer = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  auto a = RealmPacketConn::New(rawA);
  // Answers on its own thread because the main one is blocked in Stun meanwhile. The 20 s limit
  // lets join return even if no request comes.
  std::thread stunServer([peer] {
    std::vector<std::byte> buf(1500);
    auto r = await(WithTimeout(peer->ReadFrom(buf), 20s));
    if (!r || r->first != 20) return;
    Bytes resp(reinterpret_cast<uint8_t*>(buf.data()), reinterpret_cast<uint8_t*>(buf.data()) + 20);
    // The request's header is reused, which keeps the cookie and transaction ID the client checks.
    // Length 12 is one attribute: 4 bytes of header and 8 of value.
    resp[0] = 0x01, resp[1] = 0x01, resp[3] = 12;
    const auto& from = r->second;
    // The port is masked with the upper half of the cookie, the address below with all four of its
    // bytes.
    const uint16_t xp = from.Port() ^ 0x2112;
    const auto ip = from.Addr().As4();
    Bytes attr = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, uint8_t(xp >> 8), uint8_t(xp), uint8_t(ip[0] ^ 0x21),
                  uint8_t(ip[1] ^ 0x12), uint8_t(ip[2] ^ 0xa4), uint8_t(ip[3] ^ 0x42)};
    resp.insert(resp.end(), attr.begin(), attr.end());
    await(peer->WriteTo(std::as_bytes(std::span(resp)), from));
  });
  auto seen = await(a->Stun(peer->LocalAddr().ToAddrPort(), 10s));
  stunServer.join();
  ASSERT_TRUE(seen) << seen.error().Text();
  // No address translation lies between the two on loopback, so the mapped address equals the
  // local one.
  EXPECT_EQ(seen->String(), rawA->LocalAddr().String());

  // Registered before the punch is sent, as the layer needs the nonce and key to tell it from
  // ordinary traffic.
  a->Expect(nonce, key);
  const Bytes plain = {1, 2, 3};
  ASSERT_TRUE(await(peer->WriteTo(std::as_bytes(std::span(punch)), a->LocalAddr())));
  // Sent second, so a punch let through would be what the reader gets first.
  ASSERT_TRUE(await(peer->WriteTo(std::as_bytes(std::span(plain)), a->LocalAddr())));
  auto from = await(a->WaitPunch(nonce, 10s));
  ASSERT_TRUE(from);
  EXPECT_EQ(from->String(), peer->LocalAddr().String());
  std::vector<std::byte> buf(1500);
  auto got = await(WithTimeout(a->ReadFrom(buf), 10s));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);  // the punch never reached the reader
  EXPECT_EQ(a->Taken(), 2u);  // the STUN answer and the punch
  a->Close();
  peer->Close();
}

}  // namespace
}  // namespace korvel::hysteria2
