// The datagram layers: XPlus (checked against the test node's own reading), the WeChat-video header on real
// sockets, and the port set text.
#include <gtest/gtest.h>

#include "korvel/common/net/socket.h"
#include "korvel/transport/hysteria/conns/udp/hop.h"
#include "korvel/transport/hysteria/conns/udp/obfs.h"
#include "korvel/transport/hysteria/conns/wechat/obfs.h"
#include "korvel/transport/hysteria/obfs/obfs.h"
#include "tests/support/await.h"
#include "tests/support/hysteria_node.h"

namespace korvel::hysteria {
namespace {

using namespace std::chrono_literals;
using testsupport::await;

// Turns the text as it stands into bytes, with no terminating zero, so "k" becomes a one-byte key.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// XPlus puts 16 salt bytes in front of the payload and keys the rest from salt and key. The
// payload here is itself 16 bytes, so a sealed datagram is 32.
TEST(HysteriaXPlus, SaltedAndKeyed) {
  obfs::XPlusObfuscator x(bytes("obfs key"));
  std::vector<uint8_t> out(64);
  // Sixteen bytes are salt alone and open to nothing; the seventeenth is the first payload byte,
  // hence 0 and then 1.
  EXPECT_EQ(x.Deobfuscate(std::vector<uint8_t>(16, 1), out), 0u);
  EXPECT_EQ(x.Deobfuscate(std::vector<uint8_t>(17, 1), out), 1u);
  const auto p = bytes("the same payload");
  std::vector<uint8_t> a(p.size() + 16), b(p.size() + 16);
  ASSERT_EQ(x.Obfuscate(p, a), p.size() + 16);
  ASSERT_EQ(x.Obfuscate(p, b), p.size() + 16);
  // The same payload and key must still differ on the wire, because each call draws its own salt.
  EXPECT_NE(a, b);
  std::vector<uint8_t> pa(p.size()), pb(p.size());
  ASSERT_EQ(x.Deobfuscate(a, pa), p.size());
  ASSERT_EQ(x.Deobfuscate(b, pb), p.size());
  EXPECT_EQ(pa, p);
  EXPECT_EQ(pb, p);
  obfs::XPlusObfuscator wrong(bytes("other key"));
  std::vector<uint8_t> pw(p.size());
  // A wrong key is not detected: the layer has no integrity check, so the length comes back in
  // full and just the content is garbage.
  ASSERT_EQ(wrong.Deobfuscate(a, pw), p.size());
  EXPECT_NE(pw, p);
  // A short output drops the datagram.
  std::vector<uint8_t> small(p.size() - 1);
  EXPECT_EQ(x.Deobfuscate(a, small), 0u);
  // The node's reading, written apart, agrees both ways.
  bool ok = false;
  EXPECT_EQ(testsupport::hynode::xplusOpen("obfs key", a.data(), a.size(), ok), "the same payload");
  EXPECT_TRUE(ok);
  auto sealed = testsupport::hynode::xplusSeal("obfs key", "from the node");
  std::vector<uint8_t> back(64);
  size_t n = x.Deobfuscate(bytes(sealed), back);
  // The buffer is larger than the message, so the first n bytes alone are compared.
  EXPECT_EQ(std::string(back.begin(), back.begin() + ptrdiff_t(n)), "from the node");
}

TEST(HysteriaXPlus, DummyCopies) {
  obfs::DummyObfuscator d;
  std::vector<uint8_t> out(3);
  EXPECT_EQ(d.Obfuscate(bytes("abcd"), out), 3u);
  EXPECT_EQ(d.Deobfuscate(bytes("abcd"), out), 0u);
  EXPECT_EQ(d.Deobfuscate(bytes("ab"), out), 2u);
}

// Two UDP sockets on loopback. Port 0 lets the system pick free ports, so tests running side by
// side don't collide.
struct socketPair {
  net::PacketConnPtr a, b;
  socketPair() {
    a = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
    b = *net::ListenUDP(HostPort(IP::V4(127, 0, 0, 1), 0));
  }
  ~socketPair() {
    a->Close();
    b->Close();
  }
  // The deadline turns a lost datagram into an "error: ..." text, which fails the caller's
  // comparison instead of hanging the test.
  std::string readB() {
    std::vector<std::byte> buf(2048);
    b->SetReadDeadline(net::Clock::now() + 5s);
    auto r = await(b->ReadFrom(buf));
    if (!r) return "error: " + r.error().Text();
    return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
  }
};

// The header is 13 bytes: 2 fixed, a 4-byte sequence number, then 7 fixed. With the 8-byte payload
// a datagram is 21 bytes.
TEST(HysteriaWeChat, HeaderWithRisingSequence) {
  socketPair s;
  auto w = wechat::NewObfsWeChatUDPConn(s.a, std::make_shared<obfs::DummyObfuscator>());
  const std::string p = "datagram";
  ASSERT_TRUE(await(w->WriteTo(std::as_bytes(std::span(p)), s.b->LocalAddr())));
  ASSERT_TRUE(await(w->WriteTo(std::as_bytes(std::span(p)), s.b->LocalAddr())));
  auto d1 = s.readB(), d2 = s.readB();
  ASSERT_EQ(d1.size(), 13 + p.size());
  ASSERT_EQ(d2.size(), 13 + p.size());
  auto sn = [](const std::string& d) { return uint32_t(testsupport::hynode::be(reinterpret_cast<const uint8_t*>(d.data()) + 2, 4)); };
  EXPECT_LT(sn(d1), 65536u);
  // The sequence starts at a value below 65536 and goes up by one per datagram written.
  EXPECT_EQ(sn(d2), sn(d1) + 1);
  for (auto& d : {d1, d2}) {
    EXPECT_EQ(d.substr(0, 2), "\xA1\x08");
    // The explicit length 7 is needed: the literal starts with a zero byte, and without the length
    // the string would end there and be empty.
    EXPECT_EQ(d.substr(6, 7), std::string("\x00\x10\x11\x18\x30\x22\x30", 7));
    EXPECT_EQ(d.substr(13), p);
  }
}

TEST(HysteriaWeChat, ShortDatagramReadsAsNothingAndObfsInside) {
  socketPair s;
  auto key = std::make_shared<obfs::XPlusObfuscator>(bytes("k"));
  auto w = wechat::NewObfsWeChatUDPConn(s.a, key);
  // Exactly a header and no payload. The read must succeed with 0 bytes and the sender's address,
  // not report an error.
  const std::string thirteen(13, 'h');
  ASSERT_TRUE(await(s.b->WriteTo(std::as_bytes(std::span(thirteen)), s.a->LocalAddr())));
  std::vector<std::byte> buf(2048);
  auto r = await(w->ReadFrom(buf));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->first, 0u);
  EXPECT_EQ(r->second, s.b->LocalAddr());
  // An invalid inner datagram is skipped; the next one is read.
  const std::string bad = std::string(13, 'h') + "short";
  const std::string good = std::string(13, 'h') + testsupport::hynode::xplusSeal("k", "inner");
  // After its header this datagram holds 5 bytes, too few for a 16-byte salt, so ReadFrom has to
  // go on to the next one by itself.
  ASSERT_TRUE(await(s.b->WriteTo(std::as_bytes(std::span(bad)), s.a->LocalAddr())));
  ASSERT_TRUE(await(s.b->WriteTo(std::as_bytes(std::span(good)), s.a->LocalAddr())));
  r = await(w->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), "inner");
}

TEST(HysteriaObfsUDP, DropsInvalidAndOpensValid) {
  socketPair s;
  auto key = std::make_shared<obfs::XPlusObfuscator>(bytes("k"));
  udp::ObfsUDPConn c(s.a, key);
  const std::string p = "hello";
  // WriteTo reports the caller's 5 bytes, not the 21 that go out with the salt.
  ASSERT_EQ(*await(c.WriteTo(std::as_bytes(std::span(p)), s.b->LocalAddr())), p.size());
  auto got = s.readB();
  bool ok = false;
  EXPECT_EQ(testsupport::hynode::xplusOpen("k", reinterpret_cast<const uint8_t*>(got.data()), got.size(), ok), p);
  // Sixteen bytes of junk are a salt with no payload, which opens to 0 bytes and is therefore
  // skipped.
  const std::string junk(16, 'j'), sealed = testsupport::hynode::xplusSeal("k", "back");
  ASSERT_TRUE(await(s.b->WriteTo(std::as_bytes(std::span(junk)), s.a->LocalAddr())));
  ASSERT_TRUE(await(s.b->WriteTo(std::as_bytes(std::span(sealed)), s.a->LocalAddr())));
  std::vector<std::byte> buf(2048);
  auto r = await(c.ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), "back");
}

// Order and duplicates are kept, a reversed range is turned round, and port 0 is accepted. Spaces
// and empty items are errors, and a faulty item with a dash gets the range's own error text. An
// empty err in a row means the text must parse.
TEST(HysteriaPorts, ParsePorts) {
  struct C {
    std::string text;
    std::vector<uint16_t> want;
    std::string err;
  };
  const C cases[] = {
      {"443", {443}, ""},
      {"1000-1002,443", {1000, 1001, 1002, 443}, ""},
      {"1002-1000", {1000, 1001, 1002}, ""},
      {"443,443", {443, 443}, ""},
      {"0-1", {0, 1}, ""},
      {"", {}, "invalid port"},
      {"443,", {}, "invalid port"},
      {" 443", {}, "invalid port"},
      {"1-2-3", {}, "invalid port range"},
      {"a-5", {}, "invalid port range"},
      {"70000-70001", {}, "invalid port range"},
      {"70000", {}, "invalid port"},
  };
  for (const auto& c : cases) {
    auto r = udp::parsePorts(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.err) << c.text;
    }
  }
}

// Both bounds are inclusive, and equal bounds give a fixed interval.
TEST(HysteriaPorts, HopIntervalDrawnWithinBounds) {
  udp::HopInterval fixed{10s, 10s};
  EXPECT_EQ(fixed.Next(), std::chrono::nanoseconds(10s));
  udp::HopInterval range{1s, 3s};
  for (int i = 0; i < 100; ++i) {
    auto d = range.Next();
    EXPECT_GE(d, std::chrono::nanoseconds(1s));
    EXPECT_LE(d, std::chrono::nanoseconds(3s));
  }
}

}  // namespace
}  // namespace korvel::hysteria
