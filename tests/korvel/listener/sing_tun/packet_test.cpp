/*
 * Packets are built as plain byte vectors, changed by Rewrite or MakeEchoReply and read back with
 * Parse, whose fields are then compared with what went in. The checksums are judged by two sums
 * computed here from the raw bytes, so an error in the tested checksum code cannot hide behind
 * itself. The build and rewrite tests cover IPv4 and IPv6, and the last test damages one good IPv4
 * packet in one place at a time to see Parse refuse it.
 */
#include "korvel/listener/sing_tun/packet.h"

#include <gtest/gtest.h>

namespace korvel::listener::sing_tun {
namespace {

IP pktIp(const char* s) { return *IP::Parse(s); }
AddrPort pktAp(const char* a, uint16_t port) { return AddrPort(pktIp(a), port); }

// One's complement sum of the transport segment with its pseudo header: 0xffff when the checksum is right.
uint16_t segmentSum(const std::vector<uint8_t>& pkt, const Parsed& p) {
  uint32_t s = 0;
  auto add = [&s](const uint8_t* d, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
    // An odd last byte is the high half of a word padded with zero; the row with a payload of 1
    // gives such a segment of 21 bytes.
    if (n % 2) s += static_cast<uint32_t>(d[n - 1] << 8);
  };
  // The length comes from the IP header, not the vector: IPv6 counts what follows its 40 bytes,
  // IPv4 the whole packet. A stale length after a rebuild would spoil the sum.
  const size_t total = p.v6 ? 40 + static_cast<size_t>(pkt[4] << 8 | pkt[5]) : static_cast<size_t>(pkt[2] << 8 | pkt[3]);
  const size_t len = total - p.l4;
  // ICMP over IPv4 has no pseudo header; ICMPv6 does and takes this branch with TCP and UDP.
  if (p.proto != kProtoICMP) {
    add(p.src.data(), p.src.size());
    add(p.dst.data(), p.dst.size());
    s += p.proto + static_cast<uint32_t>(len);
  }
  add(pkt.data() + p.l4, len);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

uint16_t headerSum(const std::vector<uint8_t>& pkt) {
  uint32_t s = 0;
  for (size_t i = 0; i < 20; i += 2) s += static_cast<uint32_t>(pkt[i] << 8 | pkt[i + 1]);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(s);
}

// A TCP segment with flags and payload, built by hand (wrong checksums on purpose).
std::vector<uint8_t> tcpPacket(const AddrPort& src, const AddrPort& dst, uint8_t flags, size_t payload) {
  // The filling also lands in the sequence, acknowledgement and checksum fields. Rewrite must
  // therefore compute the sum anew, as adjusting the old one would keep it wrong.
  std::vector<uint8_t> tcp(20 + payload, 0xab);
  tcp[0] = static_cast<uint8_t>(src.Port() >> 8);
  tcp[1] = static_cast<uint8_t>(src.Port());
  tcp[2] = static_cast<uint8_t>(dst.Port() >> 8);
  tcp[3] = static_cast<uint8_t>(dst.Port());
  tcp[12] = 5 << 4;
  tcp[13] = flags;
  auto pkt = BuildUDP(src, dst, tcp);  // an IP header of the right family and length, then fixed up
  const size_t l4 = src.Addr().Is4() ? 20 : 40;
  // Cuts out the 8-byte UDP header that BuildUDP put before the segment. With a payload of 1 the
  // IPv4 total falls from 49 to 41, so the length fields are written again below.
  pkt.erase(pkt.begin() + static_cast<long>(l4), pkt.begin() + static_cast<long>(l4 + 8));
  if (src.Addr().Is4()) {
    pkt[9] = kProtoTCP;
    const size_t total = pkt.size();
    pkt[2] = static_cast<uint8_t>(total >> 8);
    pkt[3] = static_cast<uint8_t>(total);
  } else {
    pkt[6] = kProtoTCP;
    const size_t len = pkt.size() - 40;
    pkt[4] = static_cast<uint8_t>(len >> 8);
    pkt[5] = static_cast<uint8_t>(len);
  }
  return pkt;
}

TEST(Packet, RewriteKeepsEveryChecksumRightInBothFamilies) {
  struct tc {
    const char *src, *dst, *nsrc, *ndst;
    size_t payload;
  };
  for (const auto& c : std::vector<tc>{{"172.19.0.1", "10.9.0.2", "172.19.0.2", "172.19.0.1", 1400},
                                        {"172.19.0.1", "10.9.0.2", "172.19.0.2", "172.19.0.1", 1},
                                        {"fdfe::1", "2001:db8::5", "fdfe::2", "fdfe::1", 333},
                                        // An IPv6 client may name an IPv4 peer in its mapped form.
                                        {"fdfe::1", "::ffff:10.9.0.2", "fdfe::2", "fdfe::1", 20}}) {
    SCOPED_TRACE(c.src);
    auto pkt = tcpPacket(pktAp(c.src, 40000), pktAp(c.dst, 443), kTCPSyn, c.payload);
    ASSERT_TRUE(Rewrite(pkt, pktAp(c.nsrc, 10001), pktAp(c.ndst, 7777)));
    auto p = Parse(pkt);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto, kProtoTCP);
    EXPECT_TRUE(p->v6 == pktIp(c.src).Is6() || pktIp(c.dst).Is4In6()) << "the family stays";
    EXPECT_EQ(p->src, pktIp(c.nsrc));
    EXPECT_EQ(p->dst, pktIp(c.ndst));
    EXPECT_EQ(p->srcPort, 10001);
    EXPECT_EQ(p->dstPort, 7777);
    EXPECT_EQ(p->tcpFlags, kTCPSyn);
    EXPECT_EQ(segmentSum(pkt, *p), 0xffff);
    if (!p->v6) {
      EXPECT_EQ(headerSum(pkt), 0xffff);
    }
    // And back: the client sees its own flow again.
    ASSERT_TRUE(Rewrite(pkt, pktAp(c.dst, 443), pktAp(c.src, 40000)));
    auto back = Parse(pkt);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->src.As16(), pktIp(c.dst).As16());
    EXPECT_EQ(segmentSum(pkt, *back), 0xffff);
  }
}

TEST(Packet, UdpAndEchoAreBuiltAndAnsweredWithValidChecksums) {
  for (const char* fam : {"4", "6"}) {
    SCOPED_TRACE(fam);
    const bool v6 = fam[0] == '6';
    const AddrPort src = v6 ? pktAp("fdfe::1", 5353) : pktAp("172.19.0.1", 5353);
    const AddrPort dst = v6 ? pktAp("fdfe::2", 53) : pktAp("172.19.0.2", 53);
    const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
    auto udp = BuildUDP(src, dst, payload);
    auto p = Parse(udp);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->proto, kProtoUDP);
    EXPECT_EQ(p->srcPort, 5353);
    EXPECT_EQ(p->dstPort, 53);
    EXPECT_EQ(std::vector<uint8_t>(udp.begin() + static_cast<long>(p->payload), udp.end()), payload);
    EXPECT_EQ(segmentSum(udp, *p), 0xffff);

    const std::vector<uint8_t> echo = {static_cast<uint8_t>(v6 ? 128 : 8), 0, 0, 0, 0x12, 0x34, 0, 7, 'p', 'i', 'n', 'g'};
    auto req = BuildICMP(src.Addr(), dst.Addr(), echo);
    auto rp = Parse(req);
    ASSERT_TRUE(rp);
    EXPECT_TRUE(IsEchoRequest(*rp));
    EXPECT_EQ(rp->icmpId, 0x1234);
    EXPECT_EQ(segmentSum(req, *rp), 0xffff);
    // Turns the request into its reply in place: type 8 becomes 0, or 128 becomes 129, the ends
    // swap and the sequence number stays.
    ASSERT_TRUE(MakeEchoReply(req));
    auto reply = Parse(req);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->icmpType, v6 ? 129 : 0);
    EXPECT_EQ(reply->src, dst.Addr());
    EXPECT_EQ(reply->dst, src.Addr());
    EXPECT_EQ(reply->icmpSeq, 7);
    EXPECT_EQ(segmentSum(req, *reply), 0xffff);
    EXPECT_FALSE(MakeEchoReply(req)) << "a reply is no request";
  }
}

TEST(Packet, MalformedPacketsDoNotParse) {
  // 20 bytes of IPv4 header, 8 of UDP and 10 of payload: a total of 38 at byte 3 and a UDP length
  // of 18 at byte 25, which the cases below raise or lower.
  const auto good = BuildUDP(pktAp("10.0.0.1", 1), pktAp("10.0.0.2", 2), std::vector<uint8_t>(10, 0));
  struct tc {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> mangle;
  };
  const std::vector<tc> cases = {
      {"empty", [](auto& p) { p.clear(); }},
      {"short header", [](auto& p) { p.resize(19); }},
      {"version 5", [](auto& p) { p[0] = 0x55; }},
      {"ihl below 5", [](auto& p) { p[0] = 0x44; }},
      {"total beyond data", [](auto& p) { p[3] = static_cast<uint8_t>(p[3] + 1); }},
      {"a later fragment", [](auto& p) { p[7] = 8; }},
      {"more fragments", [](auto& p) { p[6] = 0x20; }},
      {"udp length beyond", [](auto& p) { p[25] = 200; }},
      {"udp length below 8", [](auto& p) { p[25] = 4; }},
      {"unknown protocol", [](auto& p) { p[9] = 47; }},
      {"icmpv6 inside ipv4", [](auto& p) { p[9] = kProtoICMPv6; }},
  };
  for (const auto& c : cases) {
    auto p = good;
    c.mangle(p);
    EXPECT_FALSE(Parse(p)) << c.name;
  }
  // The undamaged packet parses, so the refusals above come from the damage.
  EXPECT_TRUE(Parse(good));
}

}  // namespace
}  // namespace korvel::listener::sing_tun
