// Both versions' commands byte for byte, the address forms, the readers' refusals, and the two tokens: the one
// bound to a connection and the one hashed from a text.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/quic/quic.h"
#include "korvel/transport/tuic/v4/protocol.h"
#include "korvel/transport/tuic/v5/protocol.h"
#include "tests/korvel/transport/quic/link.h"
#include "tests/korvel/transport/vmess/pool_shutdown.h"
#include "tests/support/await.h"

namespace korvel::tuic {
namespace {

using v5::Bytes;

// Encodes a command or a bare address of either version into a fresh buffer, so that its size and
// bytes can be compared with expected ones.
template <class C>
Bytes enc(const C& c) {
  Bytes b;
  c.WriteTo(b);
  return b;
}

// Builds the address by hand instead of through NewAddress: ADDR holds one length byte and then
// the name. The name must be at most 255 bytes, as the cast would wrap 256 to 0.
v5::Address domain(std::string name, uint16_t port) {
  v5::Address a;
  a.TYPE = v5::AtypDomainName;
  a.ADDR.push_back(uint8_t(name.size()));
  a.ADDR.insert(a.ADDR.end(), name.begin(), name.end());
  a.PORT = port;
  return a;
}

TEST(TuicCodec, CommandSizes) {
  v5::Packet p5;
  p5.ASSOC_ID = 0x0102;
  p5.PKT_ID = 0x0304;
  p5.SIZE = 5;
  p5.ADDR = domain("example.com", 53);
  p5.DATA = {'h', 'e', 'l', 'l', 'o'};
  v4::Packet p4;
  p4.ASSOC_ID = 0xA1B2C3D4;
  p4.LEN = 10;
  p4.ADDR = v5::NewAddressAddrPort(*IP::Parse("10.0.0.1"), 80);
  p4.DATA.assign(10, 7);
  // The same count is reached three ways: from the bytes WriteTo makes, from BytesLen, and by
  // hand. The v5 Packet is 2 head + 4 ids + 2 fragment fields + 2 size + 15 address + 5 data = 30;
  // the v4 one is 2 head + 4 id + 2 length + 7 address + 10 data = 25.
  struct Case {
    const char* name;
    Bytes wire;
    size_t bytesLen;
    size_t want;
  } cases[] = {
      {"v5 Authenticate", enc(v5::Authenticate{}), v5::Authenticate::BytesLen(), 50},
      {"v5 Heartbeat", enc(v5::Heartbeat{}), v5::Heartbeat::BytesLen(), 2},
      {"v5 Dissociate", enc(v5::Dissociate{}), v5::Dissociate::BytesLen(), 4},
      {"v5 Packet", enc(p5), p5.BytesLen(), 30},
      {"v4 Authenticate", enc(v4::Authenticate{}), v4::Authenticate::BytesLen(), 34},
      {"v4 Dissociate", enc(v4::Dissociate{}), v4::Dissociate::BytesLen(), 6},
      {"v4 Response", enc(v4::Response{}), v4::Response::BytesLen(), 3},
      {"v4 Packet", enc(p4), p4.BytesLen(), 25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.wire.size(), c.want) << c.name;
    EXPECT_EQ(c.bytesLen, c.want) << c.name;
  }

  // Numbers go out high byte first. The 1 and 0 after the ids are the default FRAG_TOTAL and
  // FRAG_ID, as p5 sets neither; 0x0B counts the 11-byte name and 0x00 0x35 is port 53.
  Bytes want = {5, 2, 0x01, 0x02, 0x03, 0x04, 1, 0, 0, 5, 0x00, 0x0B};
  want.insert(want.end(), {'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x00, 0x35, 'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(enc(p5), want);
  Bytes want4 = {4, 2, 0xA1, 0xB2, 0xC3, 0xD4, 0, 10, 1, 10, 0, 0, 1, 0, 80};
  want4.insert(want4.end(), 10, 7);
  EXPECT_EQ(enc(p4), want4);

  // The header constants are the length rule's, not guesses.
  v5::Packet h5;
  // An IPv6 address takes 1 + 16 + 2 = 19 bytes, so without data the header is 10 + 19 = 29 bytes
  // in version 5 and 8 + 19 = 27 in version 4.
  h5.ADDR = v5::NewAddressAddrPort(*IP::Parse("::1"), 1);
  EXPECT_EQ(enc(h5).size(), v5::MaxPacketHeaderSize);
  v4::Packet h4;
  h4.ADDR = h5.ADDR;
  EXPECT_EQ(enc(h4).size(), v4::MaxPacketHeaderSize);
}

TEST(TuicCodec, RoundTrips) {
  // The two ids and the two fragment fields hold four different values, so a reader that swaps any
  // of them fails. SIZE has to agree with DATA, since the length on the wire tells the reader
  // where the payload ends.
  v5::Packet p;
  p.ASSOC_ID = 7;
  p.PKT_ID = 0xBEEF;
  p.FRAG_TOTAL = 3;
  p.FRAG_ID = 2;
  p.SIZE = 3;
  p.ADDR = v5::NewAddressAddrPort(*IP::Parse("2001:db8::5"), 443);
  p.DATA = {1, 2, 3};
  Bytes b = enc(p);
  BufferedReader r(b);
  auto back = v5::ReadPacket(r);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->ASSOC_ID, 7);
  EXPECT_EQ(back->PKT_ID, 0xBEEF);
  EXPECT_EQ(back->FRAG_TOTAL, 3);
  EXPECT_EQ(back->FRAG_ID, 2);
  EXPECT_EQ(back->ADDR, p.ADDR);
  EXPECT_EQ(back->DATA, p.DATA);
  EXPECT_EQ(r.Remaining(), 0u);

  v5::Authenticate a;
  for (int i = 0; i < 16; ++i) a.UUID[i] = uint8_t(i);
  for (int i = 0; i < 32; ++i) a.TOKEN[i] = uint8_t(0xF0 ^ i);
  Bytes ab = enc(a);
  BufferedReader ar(ab);
  // The head is read on its own and handed to the body's reader, so a caller can look at the
  // command type before choosing that reader.
  auto ah = v5::ReadCommandHead(ar);
  ASSERT_TRUE(ah);
  auto aa = v5::ReadAuthenticateWithHead(*ah, ar);
  ASSERT_TRUE(aa);
  EXPECT_EQ(aa->UUID, a.UUID);
  EXPECT_EQ(aa->TOKEN, a.TOKEN);

  v4::Connect c4;
  c4.ADDR = domain("a.b", 8080);
  Bytes cb = enc(c4);
  BufferedReader cr(cb);
  auto cc = v4::ReadConnect(cr);
  ASSERT_TRUE(cc);
  EXPECT_EQ(cc->head.VER, 4);
  EXPECT_EQ(cc->ADDR.String(), "a.b:8080");
  // Version 4 reads a port after any address type, 0xFF included, so it also writes one: what it reads, it writes back.
  const Bytes typeless = {0x05, 0x01, 0xFF, 0x12, 0x34};
  BufferedReader tr(typeless);
  auto tc = v4::ReadConnect(tr);
  ASSERT_TRUE(tc);
  // After version 5 and command 1, the type 0xFF brings no address bytes, so the next two are the
  // port: 2 + 1 + 2 = 5 bytes in all.
  EXPECT_EQ(tc->ADDR.PORT, 0x1234);
  EXPECT_EQ(enc(*tc), typeless);
  EXPECT_EQ(tc->BytesLen(), typeless.size());

  for (uint8_t rep : {uint8_t(0x00), uint8_t(0x01), uint8_t(0xFF)}) {
    v4::Response resp0;
    resp0.REP = rep;
    Bytes rb = enc(resp0);
    BufferedReader rr(rb);
    auto resp = v4::ReadResponse(rr);
    ASSERT_TRUE(resp);
    // Of the three values tried only 0xFF is a failure; 0x01 counts as success just as 0x00 does.
    EXPECT_EQ(resp->IsSucceed(), rep != 0xFF) << int(rep);
  }
}

TEST(TuicCodec, Addresses) {
  std::string longest(255, 'n');
  // addrLen includes a name's length byte, hence 256 for 255 letters. consumed proves that the
  // reader stops at the address's end: 1 + 1 + 255 + 2 = 259 for the long name, but 1 for "none",
  // which leaves 0xAA 0xBB unread and the port 0.
  struct Case {
    const char* name;
    Bytes wire;
    uint8_t type;
    size_t addrLen;
    uint16_t port;
    size_t consumed;
  } cases[] = {
      {"255-byte name", [&] { return enc(domain(longest, 1)); }(), 0x00, 256, 1, 259},
      {"empty name", {0x00, 0x00, 0x01, 0xBB}, 0x00, 1, 443, 4},
      {"none", {0xFF, 0xAA, 0xBB}, 0xFF, 0, 0, 1},
      {"outside the table reads a port", {0x05, 0x12, 0x34, 0x99}, 0x05, 0, 0x1234, 3},
      {"ipv4", {0x01, 127, 0, 0, 1, 0, 53}, 0x01, 4, 53, 7},
  };
  for (const auto& c : cases) {
    BufferedReader r(c.wire);
    auto a = v5::ReadAddress(r);
    ASSERT_TRUE(a) << c.name << ": " << a.error().Text();
    EXPECT_EQ(a->TYPE, c.type) << c.name;
    EXPECT_EQ(a->ADDR.size(), c.addrLen) << c.name;
    EXPECT_EQ(a->PORT, c.port) << c.name;
    EXPECT_EQ(r.Consumed(), c.consumed) << c.name;
  }
  // Version 4 has no "none": 0xFF reads a port like any unknown type.
  Bytes none = {0xFF, 0x00, 0x50};
  BufferedReader r4(none);
  auto a4 = v4::ReadAddress(r4);
  ASSERT_TRUE(a4);
  EXPECT_EQ(a4->PORT, 80);
  // A default v5 address is written as its type byte alone, with neither host nor port.
  EXPECT_EQ(enc(v5::Address{}).size(), 1u);

  constant::Metadata m;
  m.Host = longest;
  m.DstPort = 9;
  auto ok = v5::NewAddress(m);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ADDR[0], 255);
  m.Host += "x";
  EXPECT_FALSE(v5::NewAddress(m)) << "a name over 255 bytes has no wire form";
  // With Host empty the address comes from DstIP instead.
  m.Host.clear();
  m.DstIP = *IP::Parse("::ffff:1.2.3.4");
  EXPECT_EQ(v5::NewAddress(*&m)->TYPE, v5::AtypIPv6) << "metadata keeps a mapped address as IPv6";
  EXPECT_EQ(v5::NewAddressAddrPort(m.DstIP, 1).TYPE, v5::AtypIPv4) << "a relayed peer's mapped address unmaps";
  m.DstIP = IP();
  // With neither a name nor an IP the result is an empty name: one length byte of 0.
  EXPECT_EQ(v5::NewAddress(m)->ADDR, Bytes{0});

  // A colon in the name is enough to get the brackets, whatever the address type, so that the port
  // can still be told apart.
  EXPECT_EQ(domain("::1", 5).String(), "[::1]:5");
  EXPECT_EQ(v5::NewAddressAddrPort(*IP::Parse("2001:db8::1"), 53).String(), "[2001:db8::1]:53");
  // SocksAddr changes the type byte to the SOCKS5 numbering, where a name is 3 and IPv6 is 4; the
  // length, name and port keep their layout.
  EXPECT_EQ(domain("x.y", 80).SocksAddr(), (Bytes{3, 3, 'x', '.', 'y', 0, 80}));
  EXPECT_EQ(v5::NewAddressAddrPort(*IP::Parse("::1"), 1).SocksAddr()[0], 4);
  auto fq = v5::NewAddressNetAddr(HostPort("dns.test", 53));
  ASSERT_TRUE(fq);
  EXPECT_EQ(fq->String(), "dns.test:53");
  EXPECT_EQ(v5::NewAddressAddrPort(*IP::Parse("1.2.3.4"), 7).UDPAddr(), HostPort(*IP::Parse("1.2.3.4"), 7));
}

TEST(TuicCodec, Refusals) {
  // Unknown types are printed in lower-case hex without a leading zero.
  EXPECT_EQ(v5::CommandTypeName(9), "UnknowCommand: 0x9");
  EXPECT_EQ(v5::CommandTypeName(0xAB), "UnknowCommand: 0xab");
  // A Connect read over a Packet stops after the head, so that nothing of the Packet is lost.
  v5::Packet p;
  p.ADDR = domain("a", 1);
  Bytes b = enc(p);
  BufferedReader r(b);
  auto c = v5::ReadConnect(r);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "error command type: Packet");
  EXPECT_EQ(r.Consumed(), 2u);
  // The error names the type that was found, not the one the reader wanted.
  Bytes nine = {5, 9, 0, 0};
  BufferedReader r9(nine);
  auto d = v5::ReadPacket(r9);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "error command type: UnknowCommand: 0x9");
  Bytes resp = {4, 1, 0};
  BufferedReader rr(resp);
  EXPECT_EQ(v4::ReadResponse(rr).error().Text(), "error command type: Connect");

  // A cut-short command is the source's end of data: EOF with nothing left, unexpected EOF in the middle.
  Bytes cut = enc(p);
  // p carries no data, so the byte removed is the second half of the port, and the reader runs dry
  // inside the address.
  cut.resize(cut.size() - 1);
  BufferedReader rc(cut);
  auto e = v5::ReadPacket(rc);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrUnexpectedEOF())) << e.error().Text();
  BufferedReader empty({});
  EXPECT_TRUE(v5::ReadCommandHead(empty).error().Is(ErrEOF()));
}

// Hashes the text with the b3sum tool, which must be on the path: without it the result is empty
// and the comparison fails. The process id in the file name keeps parallel runs apart. The
// temporary stream closes at the end of its statement, so the file is complete before the tool
// reads it.
std::string b3sum(const std::string& text) {
  std::string path = ::testing::TempDir() + "tuic_tkn_" + std::to_string(::getpid());
  std::ofstream(path) << text;
  FILE* f = ::popen(("b3sum --no-names " + path).c_str(), "r");
  std::string out;
  char buf[128];
  while (f && std::fgets(buf, sizeof buf, f)) out += buf;
  if (f) ::pclose(f);
  std::remove(path.c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Two lower-case digits a byte, as b3sum prints them; x has room for both and the terminating
// zero.
std::string hex(std::span<const uint8_t> b) {
  std::string s;
  char x[3];
  for (uint8_t c : b) {
    std::snprintf(x, sizeof x, "%02x", c);
    s += x;
  }
  return s;
}

TEST(TuicCodec, TokenHashMatchesB3sum) {
  // BLAKE3 hashes in chunks of 1024 bytes, so 3000 bytes also cover the joining of several chunks,
  // which the empty and the short text do not reach.
  for (std::string t : {std::string(), std::string("token"), std::string(3000, 'q')}) {
    auto tkn = v4::GenTKN(t);
    EXPECT_EQ(hex(tkn), b3sum(t)) << t.size();
    EXPECT_EQ(v4::GenTKN(t), tkn);
  }
  EXPECT_NE(v4::GenTKN("a"), v4::GenTKN("b"));
}

// Two connections to one listener on loopback; the token agrees within each and differs across them.
TEST(TuicCodec, TokenBoundToTheConnection) {
  using namespace std::chrono_literals;
  auto pc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
  ASSERT_TRUE(pc);
  tls::ServerOptions so;
  so.certificate = quic::testlink::PairOf(quic::testlink::cert());
  so.alpn = {"h3"};
  auto l = quic::Listener::Listen(*pc, so, {});
  ASSERT_TRUE(l);
  auto listener = *l;
  // Returns the client's and the server's end of one connection, or an empty pair on failure. It
  // uses EXPECT because ASSERT cannot return from a function with a result; the caller asserts all
  // four ends instead. Accept is started before Dial is awaited, and one call finishes before the
  // next, so the two ends belong together.
  auto dial = [&]() -> std::pair<quic::QuicConnPtr, quic::QuicConnPtr> {
    auto srv = testsupport::start(listener->Accept());
    auto cpc = net::ListenUDP(HostPort(*IP::Parse("127.0.0.1"), 0));
    EXPECT_TRUE(cpc);
    quic::ClientTLS t;
    t.config = quic::testlink::Trusting(quic::testlink::cert());
    t.alpn = {"h3"};
    auto c = testsupport::await(quic::QuicConn::Dial(*cpc, listener->Addr(), t, {}));
    EXPECT_TRUE(c) << c.error().Text();
    // A handshake that fails may leave Accept pending, so the wait is bounded and get() is called
    // only once a result is there.
    if (srv.wait_for(60s) != std::future_status::ready) return {};
    auto s = srv.get();
    EXPECT_TRUE(s);
    if (!c || !s) return {};
    return {*c, *s};
  };
  auto [c1, s1] = dial();
  auto [c2, s2] = dial();
  ASSERT_TRUE(c1 && s1 && c2 && s2);
  utils::UUID u = utils::UUIDMap("00112233-4455-6677-8899-aabbccddeeff");
  // Each end computes the token from its own side of the connection, so equal values show that a
  // server can check a client's token without being sent anything else about the connection.
  auto t1c = v5::GenToken(*c1, u, "pw"), t1s = v5::GenToken(*s1, u, "pw");
  auto t2c = v5::GenToken(*c2, u, "pw");
  ASSERT_TRUE(t1c && t1s && t2c);
  EXPECT_EQ(*t1c, *t1s);
  EXPECT_NE(*t1c, *t2c);
  EXPECT_NE(*t1c, *v5::GenToken(*c1, u, "other"));
  EXPECT_NE(*t1c, *v5::GenToken(*c1, utils::UUIDMap("00112233-4455-6677-8899-aabbccddeef0"), "pw"));
  for (auto& c : {c1, s1, c2, s2}) c->CloseWithError(0, "");
  listener->Close();
  // Gives the closed connections up to 400 * 10 ms = 4 s to leave the listener before the test
  // returns; nothing is asserted about it.
  for (int i = 0; i < 400 && listener->Live() > 0; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace
}  // namespace korvel::tuic
