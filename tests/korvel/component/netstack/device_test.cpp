// The stack device on hand-made packets: what it sends, what it takes, and that two devices with one address
// stay apart.
#include <gtest/gtest.h>

#include <cstring>

#include "korvel/common/base/first_of.h"
#include "korvel/component/netstack/device.h"
#include "tests/support/await.h"

namespace korvel::netstack {
namespace {

using namespace std::chrono_literals;

// The Internet checksum: adds big-endian 16-bit words, pads an odd last byte on the right, folds
// the carries back into the low half and inverts. For example a sum of 0x10001 folds to 0x0002 and
// gives 0xFFFD.
uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += uint32_t(p[i]) << 8 | p[i + 1];
  if (n & 1) s += uint32_t(p[n - 1]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return uint16_t(~s);
}

// An IPv4 UDP datagram without a UDP checksum.
std::vector<uint8_t> udp4(const AddrPort& src, const AddrPort& dst, std::string_view payload) {
  // 28 bytes are a 20-byte IPv4 header without options and an 8-byte UDP header. The vector starts
  // zeroed, and a zero UDP checksum means "not computed" in IPv4.
  std::vector<uint8_t> p(28 + payload.size());
  // Version 4 and a header of 5 words, 20 bytes.
  p[0] = 0x45;
  // Total length in network byte order; for "world" it is 33, stored as 0 and 33.
  p[2] = uint8_t(p.size() >> 8), p[3] = uint8_t(p.size());
  // Time to live 64 and protocol 17, UDP.
  p[8] = 64, p[9] = 17;
  auto s = src.Addr().As4(), d = dst.Addr().As4();
  std::memcpy(p.data() + 12, s.data(), 4);
  std::memcpy(p.data() + 16, d.data(), 4);
  // Must come after the other header fields are filled in and while bytes 10 and 11 are still
  // zero, because the sum covers its own field.
  uint16_t c = checksum(p.data(), 20);
  p[10] = uint8_t(c >> 8), p[11] = uint8_t(c);
  p[20] = uint8_t(src.Port() >> 8), p[21] = uint8_t(src.Port());
  p[22] = uint8_t(dst.Port() >> 8), p[23] = uint8_t(dst.Port());
  // The UDP length includes its own 8-byte header: 13 for "world".
  p[24] = uint8_t((8 + payload.size()) >> 8), p[25] = uint8_t(8 + payload.size());
  std::memcpy(p.data() + 28, payload.data(), payload.size());
  return p;
}

// The next packet the device sends, or none within `wait`.
std::optional<std::vector<uint8_t>> next(Device& d, std::chrono::milliseconds wait) {
  return testsupport::await([&]() -> net::Task<std::optional<std::vector<uint8_t>>> {
    std::vector<uint8_t> buf(65536);
    auto r = co_await FirstOf(d.Read(buf), Sleep(wait));
    // Index 0 means the read finished before the timer. A failed read and a timeout both come back
    // as no packet, so callers can't tell them apart.
    if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
    buf.resize(*std::get<0>(r));
    co_return buf;
  }());
}

AddrPort ap(std::string_view s) { return *AddrPort::Parse(s); }

TEST(NetstackDevice, SendsTakesAndKeepsDevicesApart) {
  const std::vector<Prefix> local = {*Prefix::Parse("10.8.0.2/24")};
  // An MTU of 0 selects the default, 1500 as checked below. Both devices get the same address on
  // purpose.
  auto a = NewDevice(local, 0), b = NewDevice(local, 1400);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->MTU(), 1500);
  // These calls return an error value that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE((*a)->Start());
  ASSERT_FALSE((*b)->Start());

  auto sock = (*a)->ListenUDP(*IP::Parse("10.0.0.9"));
  ASSERT_TRUE(sock);
  const std::string hello = "hello";
  auto w = testsupport::await((*sock)->WriteTo(std::as_bytes(std::span(hello)), HostPort(ap("10.0.0.9:53"))));
  ASSERT_TRUE(w);
  auto out = next(**a, 5000ms);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 28 + hello.size());
  EXPECT_EQ((*out)[9], 17);
  EXPECT_EQ(std::vector<uint8_t>(out->begin() + 12, out->begin() + 20),
            (std::vector<uint8_t>{10, 8, 0, 2, 10, 0, 0, 9}));
  // The stack chose the source port; it is read from the packet, bytes 20 and 21, because the
  // reply must be addressed to it.
  const uint16_t port = uint16_t((*out)[20] << 8 | (*out)[21]);
  EXPECT_EQ((*sock)->LocalAddr().Port(), port);
  EXPECT_FALSE(next(**b, 200ms)) << "the other device sent the datagram too";

  auto reply = udp4(ap("10.0.0.9:53"), AddrPort(*IP::Parse("10.8.0.2"), port), "world");
  // Sets a new read deadline on each call, so the timeout of the first read does not carry over
  // into the second.
  auto readReply = [&](std::chrono::milliseconds wait) {
    return testsupport::await([&]() -> net::Task<Result<std::string>> {
      (*sock)->SetReadDeadline(net::Clock::now() + wait);
      std::array<std::byte, 64> buf;
      auto r = co_await (*sock)->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      EXPECT_EQ(r->second.String(), "10.0.0.9:53");
      co_return std::string(reinterpret_cast<const char*>(buf.data()), r->first);
    }());
  };
  // The same datagram into the other device does not reach this device's socket.
  ASSERT_FALSE((*b)->Write(reply));
  auto lost = readReply(300ms);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Timeout()) << lost.error().Text();
  ASSERT_FALSE((*a)->Write(reply));
  auto got = readReply(5000ms);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "world");

  // Not addressed to the device: neither taken nor forwarded anywhere.
  while (next(**b, 100ms)) {
  }
  ASSERT_FALSE((*a)->Write(udp4(ap("10.0.0.9:53"), ap("10.8.0.77:9"), "x")));
  EXPECT_FALSE(next(**a, 200ms));
  EXPECT_FALSE(next(**b, 200ms));
  EXPECT_FALSE((*a)->Write({}));

  // A TCP dial sends its SYN from the device's address; the caller's context ends the wait.
  auto dial = testsupport::await([&]() -> net::Task<Result<net::ConnPtr>> {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
    // Nobody answers the SYN, so the dial can end only through the 300 ms context.
    auto r = co_await (*a)->DialContext(ctx, "tcp", ap("10.0.0.9:80"));
    cancel();
    co_return r;
  }());
  ASSERT_FALSE(dial);
  EXPECT_TRUE(dial.error().Is(ErrDeadlineExceeded())) << dial.error().Text();
  // The SYN was queued during the dial and can still be read after the dial has failed.
  auto syn = next(**a, 1000ms);
  ASSERT_TRUE(syn);
  EXPECT_EQ((*syn)[9], 6);
  EXPECT_EQ(std::vector<uint8_t>(syn->begin() + 12, syn->begin() + 16), (std::vector<uint8_t>{10, 8, 0, 2}));
  // Byte 33 is offset 13 of the TCP header behind 20 bytes of IPv4; it holds the flags, and 0x02
  // is SYN.
  EXPECT_TRUE((*syn)[33] & 0x02) << "not a SYN";
  EXPECT_FALSE((*a)->ListenUDP(*IP::Parse("2001:db8::1"))) << "no IPv6 address on the device";

  ASSERT_FALSE((*a)->Close());
  // After Close, writing, reading and dialling must fail with the same closed error instead of
  // waiting.
  EXPECT_TRUE((*a)->Write(reply).Is(ErrNetClosing()));
  std::vector<uint8_t> buf(100);
  auto r = testsupport::await((*a)->Read(buf));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNetClosing()));
  auto late = testsupport::await((*a)->DialContext(Context::Background(), "tcp", ap("10.0.0.9:80")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrNetClosing()));
  (*b)->Close();
}

}  // namespace
}  // namespace korvel::netstack
