// The connect-ip pieces without a connection: packet checks both ways, the ICMP for an over-long packet, route
// advertisements, templates, authorities, and capsule reading with its bounds.
#include <gtest/gtest.h>

#include "korvel/transport/http3/frames.h"
#include "korvel/transport/masque/masque.h"
#include "korvel/transport/masque/packets.h"
#include "tests/support/await.h"

namespace korvel::masque {
namespace {

using testsupport::await;

Bytes ipv4(uint8_t ttl, size_t size = 20) {
  Bytes p(size, 0);
  p[0] = 0x45, p[2] = uint8_t(size >> 8), p[3] = uint8_t(size), p[8] = ttl, p[9] = 6;
  p[12] = 10, p[13] = 7, p[14] = 0, p[15] = 2, p[16] = 10, p[17] = 7, p[18] = 0, p[19] = 1;
  return p;
}

Bytes ipv6(uint8_t hops, size_t size = 40) {
  Bytes p(size, 0);
  p[0] = 0x60, p[4] = uint8_t((size - 40) >> 8), p[5] = uint8_t(size - 40), p[6] = 17, p[7] = hops;
  p[8] = 0xfd, p[23] = 2, p[24] = 0xfd, p[39] = 1;
  return p;
}

Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// The ones' complement sum over a whole header, its checksum included, is 0xffff when the checksum is right.
bool checksumHolds(View header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) sum += uint32_t(header[i]) << 8 | header[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

TEST(MasquePackets, UpstreamStepsTTLAndHopLimitAndRefusesWhatCannotGo) {
  auto v4 = ipv4(64);
  ASSERT_FALSE(composeDatagram(v4));
  EXPECT_EQ(v4[8], 63);
  EXPECT_TRUE(checksumHolds(View(v4.data(), 20)));
  auto v6 = ipv6(2);
  ASSERT_FALSE(composeDatagram(v6));
  EXPECT_EQ(v6[7], 1);
  Bytes empty;
  EXPECT_FALSE(composeDatagram(empty));

  struct row {
    Bytes packet;
    const char* error;
  };
  const row rows[] = {
      {ipv4(1), "connect-ip: datagram TTL too small: 1"},
      {ipv4(0), "connect-ip: datagram TTL too small: 0"},
      {ipv6(1), "connect-ip: datagram Hop Limit too small: 1"},
      {cut(ipv4(64), 19), "connect-ip: IPv4 packet too short"},
      {cut(ipv6(64), 39), "connect-ip: IPv6 packet too short"},
      {Bytes{0x50, 0, 0}, "connect-ip: unknown IP versions: 5"},
  };
  for (auto r : rows) {
    const Bytes before = r.packet;
    EXPECT_EQ(composeDatagram(r.packet).Text(), r.error);
    EXPECT_EQ(r.packet, before) << r.error;  // nothing changed on the way out
  }
}

TEST(MasquePackets, DownstreamChecks) {
  struct row {
    Bytes packet;
    const char* error;
  };
  const row rows[] = {
      {{}, "connect-ip: empty packet"},
      {cut(ipv4(64), 19), "connect-ip: malformed datagram: too short"},
      {cut(ipv6(64), 39), "connect-ip: malformed datagram: too short"},
      {Bytes{0x00}, "connect-ip: unknown IP versions: 0"},
      {ipv4(1), ""},
      {ipv6(1), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(handleIncomingProxiedPacket(r.packet).Text(), r.error) << r.error;
}

TEST(MasquePackets, TooBigGoesBackToTheSenderAsICMP) {
  auto v4 = ipv4(64, 1400);
  auto icmp = icmpTooBig(v4, 1200);
  ASSERT_EQ(icmp.size(), 20u + 8 + 28);
  EXPECT_TRUE(checksumHolds(View(icmp.data(), 20)));
  EXPECT_TRUE(checksumHolds(View(icmp.data() + 20, icmp.size() - 20)));
  EXPECT_EQ(Bytes(icmp.begin() + 12, icmp.begin() + 16), Bytes(v4.begin() + 16, v4.begin() + 20));
  EXPECT_EQ(Bytes(icmp.begin() + 16, icmp.begin() + 20), Bytes(v4.begin() + 12, v4.begin() + 16));
  EXPECT_EQ(icmp[20], 3);
  EXPECT_EQ(icmp[21], 4);
  EXPECT_EQ(icmp[26] << 8 | icmp[27], 1200);
  EXPECT_TRUE(handleIncomingProxiedPacket(icmp).Text().empty());

  auto v6 = ipv6(64, 1400);
  auto icmp6 = icmpTooBig(v6, 1200);
  ASSERT_EQ(icmp6.size(), 1280u);
  EXPECT_EQ(icmp6[6], 58);
  EXPECT_EQ(icmp6[40], 2);
  EXPECT_EQ(icmp6[44] << 24 | icmp6[45] << 16 | icmp6[46] << 8 | icmp6[47], 1200);
  // The ICMPv6 checksum covers the pseudo-header.
  uint32_t sum = 0;
  for (size_t i = 8; i < 40; i += 2) sum += uint32_t(icmp6[i]) << 8 | icmp6[i + 1];
  sum += uint32_t(icmp6.size() - 40) + 58;
  for (size_t i = 40; i + 1 < icmp6.size(); i += 2) sum += uint32_t(icmp6[i]) << 8 | icmp6[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);
  // No error about an ICMPv6 error.
  auto err6 = ipv6(64, 48);
  err6[6] = 58, err6[40] = 1;
  EXPECT_TRUE(icmpTooBig(err6, 1200).empty());
}

TEST(MasquePackets, RouteAdvertisementRoundTripAndRefusals) {
  auto all = allRoutes();
  auto bytes = encodeRouteAdvertisement(all);
  ASSERT_EQ(bytes.size(), 1u + 4 + 4 + 1 + 1 + 16 + 16 + 1);
  auto back = parseRouteAdvertisement(bytes);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, all);
  EXPECT_TRUE(parseRouteAdvertisement({}));

  auto truncated = bytes;
  truncated.pop_back();
  Bytes badVersion = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Bytes backwards = {4, 10, 0, 0, 9, 10, 0, 0, 1, 0};
  Bytes v6First = encodeRouteAdvertisement({all[1], all[0]});
  Bytes overlapping = encodeRouteAdvertisement({all[0], all[0]});
  for (const auto& b : {truncated, badVersion, backwards, v6First, overlapping}) EXPECT_FALSE(parseRouteAdvertisement(b));
}

TEST(MasquePackets, TemplatesAndAuthorities) {
  EXPECT_FALSE(checkTemplate("https://masque.test/"));
  EXPECT_FALSE(checkTemplate("https://masque.test/a{b"));
  for (const char* t : {"https://masque.test/{target}", "https://masque.test/ip{?target,ipproto}", "https://{h}/"})
    EXPECT_EQ(checkTemplate(t).Text(), "connect-ip: IP flow forwarding not supported") << t;

  struct row {
    const char *host, *port, *want;
  };
  const row rows[] = {{"masque.test", "", "masque.test:443"},
                      {"masque.test", "8443", "masque.test:8443"},
                      {"2001:db8::1", "", "[2001:db8::1]:443"},
                      {"2001:db8::1", "4443", "[2001:db8::1]:4443"},
                      {"", "", ""}};
  for (const auto& r : rows) EXPECT_EQ(authorityFromURL(r.host, r.port), r.want) << r.host << " " << r.port;
}

TEST(MasquePackets, UpstreamCapsuleUsesTheShortestLength) {
  for (size_t n : {0u, 63u, 64u, 16383u, 16384u}) {
    Bytes payload(n, 0xab);
    auto c = composeDatagramCapsule(payload);
    const size_t lenBytes = n < 64 ? 1 : n < 16384 ? 2 : 4;
    ASSERT_EQ(c.size(), 1 + lenBytes + n) << n;
    EXPECT_EQ(c[0], 0);
    auto v = http3::ReadVarint(View(c).subspan(1));
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, n);
    EXPECT_EQ(v->len, lenBytes);
  }
}

std::string capsule(uint64_t type, uint64_t length, size_t actual) {
  Bytes b;
  http3::AppendVarint(b, type);
  http3::AppendVarint(b, length);
  b.resize(b.size() + actual, 0x11);
  return std::string(b.begin(), b.end());
}

TEST(MasquePackets, CapsuleReaderSkipsBoundsAndEnds) {
  // A type-5 capsule is read away; a DATAGRAM of length 0 is an empty payload; then a packet.
  auto v4 = ipv4(9);
  std::string packet(v4.begin(), v4.end());
  std::string stream = capsule(5, 70000, 70000) + capsule(0, 0, 0) + capsule(0, packet.size(), 0) + packet;
  CapsuleReader r(http::StringReader(stream));
  auto a = await(r.Next(true));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->type, 0u);
  EXPECT_TRUE(a->value.empty());
  EXPECT_EQ(handleIncomingProxiedPacket(a->value).Text(), "connect-ip: empty packet");
  auto b = await(r.Next(true));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value, v4);
  auto end = await(r.Next(true));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrEOF()));

  // Over the bound, a DATAGRAM fails at once, whatever follows; a length near 2^62 too.
  for (uint64_t n : {uint64_t(65536), (uint64_t(1) << 62) - 1}) {
    CapsuleReader big(http::StringReader(capsule(0, n, 10)));
    auto c = await(big.Next(true));
    ASSERT_FALSE(c) << n;
    EXPECT_NE(c.error().Text().find("over the limit"), std::string::npos) << c.error().Text();
  }
  // An unknown capsule that claims more than the stream holds ends it.
  CapsuleReader cut(http::StringReader(capsule(7, uint64_t(1) << 40, 100)));
  auto c = await(cut.Next(true));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrUnexpectedEOF()));
  // The route advertisement is handed over when asked for.
  Bytes adv;
  http3::AppendCapsule(adv, CapsuleRouteAdvertisement, encodeRouteAdvertisement(allRoutes()));
  CapsuleReader ra(http::StringReader(std::string(adv.begin(), adv.end())));
  auto got = await(ra.Next(false));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->type, CapsuleRouteAdvertisement);
  EXPECT_EQ(*parseRouteAdvertisement(got->value), allRoutes());
}

TEST(MasquePackets, KeysAndPinnedCheck) {
  EXPECT_EQ(ParsePrivateKey("").error().Text(), "failed to parse private key: x509: failed to parse EC private key");
  EXPECT_TRUE(ParsePrivateKey("!!").error().Text().starts_with("failed to decode private key: "));
  EXPECT_TRUE(ParsePublicKey("AAAA").error().Text().starts_with("failed to parse public key: "));
}

}  // namespace
}  // namespace korvel::masque
