// The request checks and bytes, and the UDP-over-stream layout, over a plain loopback pair.
#include <gtest/gtest.h>

#include "fixture.h"
#include "korvel/transport/harvelin/client.h"
#include "korvel/transport/harvelin/secure/conn.h"

namespace korvel::harvelin {
namespace {

using harveltest::await;

TEST(Request, ChecksAndBytes) {
  std::array<uint8_t, 32> key;
  // Different values from 0 to 31, so that a shifted or reordered key would be noticed.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  struct Case {
    const char* name;
    uint8_t cmd;
    HostPort dest;
    std::string error;  // empty: accepted
    size_t size = 0;
  };
  // The length of a name is sent in one byte, so 255 is the longest that fits.
  std::string n255(255, 'a'), n256(256, 'a');
  // Version, command and key take 1 + 1 + 32 = 34 bytes, which is the whole UoT request. An IPv4
  // destination adds 1 + 4 + 2 for 41, IPv6 adds 1 + 16 + 2 for 53, and a name of n bytes adds 1 +
  // 1 + n + 2 for 38 + n. Reserved names match in any letter case and with one trailing dot; with
  // two dots the name no longer matches and goes out with all 13 bytes.
  std::vector<Case> cases = {
      {"IPv4 on port 80", CommandTCP, HostPort(IP::V4(10, 0, 0, 1), 80), "", 41},
      {"IPv6", CommandTCP, HostPort(*IP::Parse("2001:db8::1"), 443), "", 53},
      {"255-byte name", CommandTCP, HostPort(n255, 443), "", 38 + 255},
      {"256-byte name", CommandTCP, HostPort(n256, 443), "naive: invalid direct TCP destination"},
      {"port 0", CommandTCP, HostPort(IP::V4(10, 0, 0, 1), 0), "naive: invalid direct TCP destination"},
      {"no destination", CommandTCP, HostPort(), "naive: invalid direct TCP destination"},
      {"UDP-over-TCP v1 name", CommandTCP, HostPort("SP.UDP-OVER-TCP.ARPA.", 443),
       "naive: reserved direct TCP destination"},
      {"UDP-over-TCP v2 name", CommandTCP, HostPort("sp.v2.udp-over-tcp.arpa", 443),
       "naive: reserved direct TCP destination"},
      {"multiplexing name", CommandTCP, HostPort("Sp.Mux.Sing-Box.Arpa.", 444), "naive: reserved direct TCP destination"},
      {"Mux.Cool name", CommandTCP, HostPort("V1.MUX.COOL", 80), "naive: reserved direct TCP destination"},
      {"two trailing dots", CommandTCP, HostPort("v1.mux.cool..", 80), "", 38 + 13},
      {"UoT without destination", CommandUOT, HostPort(), "", 34},
      {"UoT with destination", CommandUOT, HostPort(IP::V4(1, 1, 1, 1), 53),
       "naive: direct UoT request must not contain a TCP destination"},
      {"command 3", 3, HostPort(), "naive: unsupported direct command 3"},
  };
  for (auto& c : cases) {
    Request r{c.cmd, key, c.dest};
    auto b = EncodeRequest(r);
    if (!c.error.empty()) {
      ASSERT_FALSE(b) << c.name;
      EXPECT_EQ(b.error().Text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(b) << c.name << ": " << b.error().Text();
    EXPECT_EQ(b->size(), c.size) << c.name;
    EXPECT_EQ((*b)[0], 0x02) << c.name;
    EXPECT_EQ((*b)[1], c.cmd) << c.name;
    EXPECT_TRUE(std::equal(key.begin(), key.end(), b->begin() + 2)) << c.name;
  }
  // What follows the 34 fixed bytes is the address type, the address and the port in big-endian
  // order, so port 80 is 00 50.
  auto v4 = *EncodeRequest({CommandTCP, key, HostPort(IP::V4(10, 0, 0, 1), 80)});
  EXPECT_EQ(std::vector<uint8_t>(v4.begin() + 34, v4.end()), (std::vector<uint8_t>{0x01, 10, 0, 0, 1, 0x00, 0x50}));
}

// A PacketConn on one end of a loopback pair, with the bare connection on the other, so that tests
// can check and script the exact bytes. The destination given here appears only in the opening
// header.
struct PacketPair {
  net::ConnPtr raw, peer;
  std::shared_ptr<PacketConn> pc;
  PacketPair() {
    auto lp = await(net::LoopbackPair());
    raw = lp->first;
    peer = lp->second;
    pc = std::make_shared<PacketConn>(raw, HostPort(IP::V4(127, 0, 0, 1), 5353));
  }
  std::vector<uint8_t> peerRead(size_t n) {
    std::vector<uint8_t> b(n);
    // Bytes that never come make the test fail after 5 s, not hang.
    peer->SetReadDeadline(net::Clock::now() + std::chrono::seconds(5));
    EXPECT_FALSE(await(secure::readFull(*peer, b)));
    return b;
  }
};

TEST(UDPOverStream, PacketsOnTheWire) {
  PacketPair p;
  // The result counts the payload alone, 2 bytes, although 19 go out. Port 5353 is 14 e9 in the
  // header. IPv4 is type 01 there but type 00 in the packet after it.
  ASSERT_EQ(*await(p.pc->WriteTo(harveltest::bytesOf("hi"), HostPort(IP::V4(127, 0, 0, 1), 53))), 2u);
  // Opening header (connect flag, initial destination in SOCKS form), then the packet.
  EXPECT_EQ(p.peerRead(8 + 11), (std::vector<uint8_t>{0x00, 0x01, 127, 0, 0, 1, 0x14, 0xe9,  //
                                                     0x00, 127, 0, 0, 1, 0x00, 0x35, 0x00, 0x02, 'h', 'i'}));
  // Later packets carry no header; names and IPv6 have their own address types.
  ASSERT_TRUE(await(p.pc->WriteTo(harveltest::bytesOf("x"), HostPort("ns.test", 53))));
  // Type, name length, 7 bytes of name, port, payload length and one byte of payload: 14 in all,
  // with no header in front.
  EXPECT_EQ(p.peerRead(1 + 1 + 7 + 2 + 2 + 1),
            (std::vector<uint8_t>{0x02, 7, 'n', 's', '.', 't', 'e', 's', 't', 0x00, 0x35, 0x00, 0x01, 'x'}));
  // An empty payload is still a packet: its address is followed by a length of zero.
  ASSERT_TRUE(await(p.pc->WriteTo(harveltest::bytesOf(""), HostPort(*IP::Parse("::1"), 7))));
  auto v6 = p.peerRead(1 + 16 + 4);
  EXPECT_EQ(v6[0], 0x01);
  // Index 16 is the last of the 16 address bytes, the 1 of "::1".
  EXPECT_EQ(v6[16], 1);

  // 65535 bytes pass; 65536 are refused and the association stays open.
  std::string big(65535, 'b');
  // The payload length has two bytes, so 65535 is the most it can express.
  ASSERT_EQ(*await(p.pc->WriteTo(harveltest::bytesOf(big), HostPort(IP::V4(127, 0, 0, 1), 9))), 65535u);
  EXPECT_EQ(p.peerRead(1 + 4 + 4 + 65535).size(), 65544u);
  auto tooBig = await(p.pc->WriteTo(harveltest::bytesOf(big + "b"), HostPort(IP::V4(127, 0, 0, 1), 9)));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "naive: UDP payload exceeds 65535 bytes");
  // No destination, a space in the name and an empty label are all refused.
  for (HostPort bad : {HostPort(), HostPort("bad name!", 53), HostPort("a..b", 53)}) {
    auto r = await(p.pc->WriteTo(harveltest::bytesOf("q"), bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "naive: invalid UDP destination");
  }
  // A valid packet still goes out, so none of the refusals above closed the association.
  EXPECT_TRUE(await(p.pc->WriteTo(harveltest::bytesOf("q"), HostPort(IP::V4(127, 0, 0, 1), 9))));
}

TEST(UDPOverStream, ReadingPackets) {
  PacketPair p;
  // Three packets back to back: 3 bytes from an IPv4 address, 1 byte from a name on port 443 (01
  // bb), and 5 bytes for the short buffer below.
  std::vector<uint8_t> in = {0x00, 10, 1, 2, 3, 0x00, 0x35, 0x00, 0x03, 'a', 'b', 'c',  //
                             0x02, 4, 'h', '.', 't', 'k', 0x01, 0xbb, 0x00, 0x01, 'z',  //
                             0x00, 10, 1, 2, 3, 0x00, 0x35, 0x00, 0x05, '1', '2', '3', '4', '5'};
  // Sent in a single write, so the reader has to find the packet borders from the length fields.
  ASSERT_TRUE(await(p.peer->Write(std::as_bytes(std::span(in)))));
  std::vector<std::byte> buf(16);
  auto a = await(p.pc->ReadFrom(buf));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first, 3u);
  EXPECT_EQ(a->second.String(), "10.1.2.3:53");
  auto b = await(p.pc->WaitReadFrom());
  ASSERT_FALSE(b.err);
  EXPECT_EQ(b.addr.String(), "h.tk:443");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data.data()), b.data.size()), "z");
  // Called after the last use of b.data, because it gives the buffer back.
  b.put();
  // A buffer shorter than the next packet closes the association.
  std::vector<std::byte> small(4);
  // The waiting packet has 5 bytes and the buffer 4. The read fails as a whole and does not return
  // a cut packet.
  auto c = await(p.pc->ReadFrom(small));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "short buffer");
  // This buffer would be large enough, so the error comes from the closed association and not from
  // the size.
  auto d = await(p.pc->ReadFrom(buf));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(ErrNetClosing()));
  // The failed read has closed the sending side too.
  auto w = await(p.pc->WriteTo(harveltest::bytesOf("q"), HostPort(IP::V4(127, 0, 0, 1), 9)));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrNetClosing()));
}

TEST(UDPOverStream, DecodePacket) {
  // Type, 16 address bytes, port 53, length 1 and the payload make 22 bytes.
  std::vector<uint8_t> v6 = {0x01, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x35, 0x00, 0x01, 'x'};
  auto d = DecodePacket(v6);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Addr.String(), "[2001:db8::1]:53");
  // Tells a caller where the next packet begins in its buffer.
  EXPECT_EQ(d->Consumed, v6.size());
  // Every cut from 1 to 21 bytes must report an unexpected end, so that a caller can tell an
  // incomplete packet by its error.
  for (size_t cut = 1; cut < v6.size(); ++cut) {
    auto r = DecodePacket(std::span(v6).first(cut));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF())) << cut;
  }
  // No address type 07 exists in this layout.
  EXPECT_FALSE(DecodePacket(std::vector<uint8_t>{0x07, 0, 0}));
  // The packet is complete, but its name has length zero.
  EXPECT_FALSE(DecodePacket(std::vector<uint8_t>{0x02, 0, 0, 53, 0, 0}));
}

}  // namespace
}  // namespace korvel::harvelin
