/*
 * Checks two ways of carrying datagrams with their addresses: UoT framing over a stream, and the
 * packetaddr form, which puts an address in front of a payload. The UoT tests work on the two ends
 * of a socket pair, comparing exact bytes on one end with what was written to the other, then
 * feeding bytes back to be read. The packetaddr test needs no socket and calls the encoder and
 * decoder directly.
 */
#include "korvel/transport/uot/uot.h"

#include <gtest/gtest.h>

#include "tests/korvel/transport/peer.h"

namespace korvel::uot {
namespace {

using socktest::await;
using socktest::bytes;
using socktest::readN;
using socktest::send;

// The result borrows the string's memory. A temporary such as "abc" lives until the end of the
// full expression, so the await must finish inside it.
std::span<const std::byte> sv(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(UoT, V2ConnectedAndV1Addressed) {
  auto [a, b] = socktest::pair();
  Request req{true, HostPort(IP::V4(1, 1, 1, 1), 53)};
  auto enc = EncodeRequest(req);
  // Connect flag 1, address type 1 for IPv4, four address bytes, then port 53 in big-endian order.
  EXPECT_EQ(std::string(enc.begin(), enc.end()), bytes({1, 1, 1, 1, 1, 1, 0, 53}));
  auto client = NewV2Conn(a, req);
  client->SetWritePrefix(enc);
  ASSERT_TRUE(await(client->WriteTo(sv("abc"), HostPort())));
  auto got = await(ReadRequest(*b));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->IsConnect);
  EXPECT_EQ(got->Destination, req.Destination);
  EXPECT_EQ(readN(b, 5), bytes({0, 3}) + "abc");

  // Version 1: every packet carries its address, names included.
  auto [c, d] = socktest::pair();
  auto v1 = NewV1Conn(c);
  ASSERT_TRUE(await(v1->WriteTo(sv("x"), HostPort("a.b", 7))));
  ASSERT_TRUE(await(v1->WriteTo(sv("yz"), *HostPort::Parse("[::1]:8"))));
  // Type 2 is a name with a length byte, and type 1 is IPv6 here, though the request above uses 1
  // for IPv4. Port and payload length follow, two bytes each.
  std::string want = bytes({2, 3}) + "a.b" + bytes({0, 7, 0, 1}) + "x" + bytes({1}) + std::string(15, '\0') +
                     bytes({1, 0, 8, 0, 2}) + "yz";
  EXPECT_EQ(readN(d, want.size()), want);
  // The server side reads the same packets back.
  send(d, want);
  auto peer = NewV1Conn(d);
  std::vector<std::byte> buf(16);
  auto p1 = await(v1->ReadFrom(buf));
  ASSERT_TRUE(p1);
  EXPECT_EQ(p1->second, HostPort("a.b", 7));
  auto p2 = await(v1->ReadFrom(buf));
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->second.String(), "[::1]:8");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), p2->first), "yz");
}

TEST(UoT, ShortBufferKeepsFraming) {
  auto [a, b] = socktest::pair();
  auto r = NewV2Conn(a, {true, HostPort(IP::V4(1, 2, 3, 4), 5)});
  send(b, bytes({0, 10}) + "0123456789" + bytes({0, 2}) + "ok");
  std::vector<std::byte> small(4);
  auto first = await(r->ReadFrom(small));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "short buffer");
  // The six unread bytes of the first packet must be discarded. Otherwise "45" would be taken for
  // the next length and "ok" would never be found.
  auto second = await(r->ReadFrom(small));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 2u);
  EXPECT_EQ(second->second.String(), "1.2.3.4:5");
}

TEST(UoT, MalformedRequests) {
  struct tc {
    std::string sent, err;
  };
  for (auto& t : std::vector<tc>{{bytes({1, 9, 1, 2}), "unknown address type: 9"},
                                 {bytes({1, 1, 1, 2}), "unexpected EOF"},
                                 {bytes({}), "EOF"}}) {
    auto [a, b] = socktest::pair();
    send(a, t.sent);
    // Closing ends the input, so a cut request gives an error instead of waiting for more. An end
    // before the first byte is "EOF"; one inside the address is "unexpected EOF".
    a->Close();
    auto r = await(ReadRequest(*b));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), t.err);
  }
}

TEST(PacketAddr, Codec) {
  std::string data = "payload";
  auto span = std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  auto e4 = EncodePacketAddr(HostPort(IP::V4(8, 8, 4, 4), 53), span);
  EXPECT_EQ(std::string(e4.begin(), e4.end()), bytes({1, 8, 8, 4, 4, 0, 53}) + data);
  auto d4 = DecodePacketAddr(e4);
  ASSERT_TRUE(d4);
  EXPECT_EQ(d4->first.String(), "8.8.4.4:53");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d4->second.data()), d4->second.size()), data);
  auto e6 = EncodePacketAddr(*HostPort::Parse("[2001:db8::1]:443"), span);
  EXPECT_EQ(e6[0], 2);
  EXPECT_EQ(DecodePacketAddr(e6)->first.String(), "[2001:db8::1]:443");
  std::vector<uint8_t> out;
  EXPECT_EQ(AppendAddr(out, HostPort("a.test", 1), PacketAddrForm).Text(), "packetaddr: fqdn unsupported");
  // Type 3 with a one-byte name and port 1 is well formed, so the refusal is about the type alone.
  std::vector<uint8_t> fq{3, 1, 'a', 0, 1};
  EXPECT_EQ(DecodePacketAddr(fq).error().Text(), "packetaddr: fqdn unsupported");
  std::vector<uint8_t> cut{1, 8, 8};
  EXPECT_FALSE(DecodePacketAddr(cut));
}

}  // namespace
}  // namespace korvel::uot
