// The Snell wire forms without a node: version 4 frame sizes, padding and the reader's refusals, the key
// derivation against python3-argon2, the request header and reply, the UDP packet forms and the pool's limits.
#include <gtest/gtest.h>

#include <cstdio>

#include "korvel/transport/shadowsocks/shadowaead/conn.h"
#include "korvel/transport/snell/pool.h"
#include "korvel/transport/snell/snell.h"
#include "korvel/transport/snell/v4.h"
#include "korvel/transport/socks5/socks5.h"
#include "tests/korvel/transport/shadowsocks/ss_test.h"
#include "tests/support/shell.h"

namespace korvel::snell {
namespace {

using sstest::await;
using sstest::bytesOf;
using sstest::hex;
using sstest::replay;

// Pins down the bytes, sizes and error texts of the wire forms by running writers and readers
// against each other or against literal bytes. For version 4 a v4Conn writes and framesOf walks
// the result, craftedHeader seals headers that a v4Conn has to refuse, and two v4Conns talk over a
// socket pair. Both helpers follow the same order as the connection: a clear salt first, then a
// nonce that counts up from zero for each sealed piece. The key derivation test spells kPsk out
// again inside its Python command, so the two have to change together.
const std::vector<uint8_t> kPsk = {'p', 's', 'k'};

// The frames a v4 writer puts on the wire, split by reading them back with the same PSK.
struct frame {
  // Padding travels unsealed between the header and the payload; payload is the plaintext length,
  // without its 16-byte tag.
  size_t padding, payload;
};
std::vector<frame> framesOf(const std::string& wire) {
  std::vector<frame> out;
  // The salt opens the wire in the clear and, with the PSK, gives the key, so the reader's cipher
  // can be rebuilt from the first bytes alone.
  auto aead = v4AEAD(kPsk, std::span(reinterpret_cast<const uint8_t*>(wire.data()), SaltSize));
  uint8_t nonce[12] = {};
  size_t at = SaltSize;
  while (at + v4SealedHeaderSize <= wire.size()) {
    uint8_t h[v4SealedHeaderSize];
    std::memcpy(h, wire.data() + at, sizeof h);
    EXPECT_TRUE(aead->Open(h, nonce, std::span<const uint8_t>(h, sizeof h)));
    shadowaead::Increment(nonce);
    const size_t padding = (size_t{h[3]} << 8) | h[4], payload = (size_t{h[5]} << 8) | h[6];
    // The payload is stepped over without being opened, yet sealing it used up a nonce. Without
    // this second increment the next header would fail to open; a marker has no sealed payload and
    // uses just one.
    if (payload) shadowaead::Increment(nonce);
    out.push_back({padding, payload});
    at += v4SealedHeaderSize + padding + (payload ? payload + 16 : 0);
  }
  // The loop stops when less than a header is left, so this catches both stray bytes at the end
  // and a last frame whose lengths run past the wire.
  EXPECT_EQ(at, wire.size());
  return out;
}

TEST(SnellV4, FramesGrowFromAFirstFrameOf1460Bytes) {
  net::Clock::time_point now{};
  // The padding length is fixed at 300 and the clock reads the local variable, so the frame sizes
  // are exact and the idle time passes without sleeping.
  V4Options opt{300, [&now] { return now; }};
  std::shared_ptr<v4Conn> w;
  auto wire = sstest::wire(
      [&](net::ConnPtr c) {
        w = std::make_shared<v4Conn>(c, kPsk, opt);
        return w;
      },
      [&](auto& c) {
        ASSERT_TRUE(await(c->Write(bytesOf(std::string(3000, 'a')))));
        // One second past the 30 s idle limit, which puts the next write back to the small first
        // frame size.
        now += std::chrono::seconds(31);
        ASSERT_TRUE(await(c->Write(bytesOf(std::string(2000, 'b')))));
        // An empty write is not a no-op: it sends the zero-length marker frame.
        ASSERT_TRUE(await(c->Write({})));
      });
  auto f = framesOf(wire);
  ASSERT_EQ(f.size(), 5u);
  EXPECT_EQ(f[0].padding, 300u);
  // 1460 bytes less the 16-byte salt, the 23-byte sealed header, 300 of padding and the 16-byte
  // tag leave 1105.
  EXPECT_EQ(f[0].payload, 1105u);
  EXPECT_EQ(SaltSize + v4SealedHeaderSize + 300 + 1105 + 16, v4FirstFrame);
  EXPECT_EQ(f[1].padding, 0u);
  EXPECT_EQ(f[1].payload, 1895u) << "the second frame's limit is 2526";
  // Salt and padding went out with the very first frame, so a restarted frame holds 1460 - 23 - 16
  // = 1421 bytes, and the other 579 of the 2000 go into the next one.
  EXPECT_EQ(f[2].payload, 1421u) << "a write after more than 30 s starts over";
  EXPECT_EQ(f[3].payload, 579u);
  EXPECT_EQ(f[4].payload, 0u);
  EXPECT_EQ(f[4].padding, 0u);
  EXPECT_EQ(wire.size(), 1460u + (23 + 1895 + 16) + (23 + 1421 + 16) + (23 + 579 + 16) + 23) << "the marker is 23 bytes";

  // The limit itself: the growth stops at 16383 and a limit above 16382 stays there.
  v4Limit l{300, 0, {}};
  std::vector<size_t> got;
  // The clock stands still here, so the idle restart cannot interrupt the growth. The step from
  // 1105 to 2526 is 1421; at that step the twelfth value would be 1105 + 11 * 1421 = 16736, which
  // is cut to 16383.
  for (int i = 0; i < 14; ++i) got.push_back(l.Next(now));
  EXPECT_EQ(got.front(), 1105u);
  EXPECT_EQ(got[1], 2526u);
  EXPECT_EQ(got[11], 16383u);
  EXPECT_EQ(got.back(), 16383u);
}

TEST(SnellV4, ReadsBackEveryPieceAndTheMarker) {
  auto [a, b] = socktest::pair();
  auto w = std::make_shared<v4Conn>(a, kPsk);
  auto r = std::make_shared<v4Conn>(b, kPsk);
  std::string data(40000, '\0');
  // A changing pattern shows lost or swapped pieces that a constant fill would hide; 7 is odd, so
  // the values repeat only after 256 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The writer runs beside the reader because 40000 bytes may not fit in the socket buffers. The
  // connection and the data are passed by value, so the coroutine's frame owns its copies.
  auto writer = socktest::start([](std::shared_ptr<v4Conn> w, std::string d) -> net::Task<bool> {
    auto n = co_await w->Write(bytesOf(d));
    const std::span<const std::byte> marker;
    auto z = co_await w->Write(marker);
    auto p = co_await w->WritePacketFrame(bytesOf("pkt"));
    // The two writes return results, true on success, while WritePacketFrame returns an Error,
    // true on failure; hence the single negation.
    co_return n && z && !p;
  }(w, data));
  std::string got;
  // Smaller than the frames, so the reader has to keep the rest of an opened frame for the
  // following reads.
  std::vector<std::byte> buf(1000);
  Error end;
  for (;;) {
    auto n = await(r->Read(buf));
    if (!n) {
      end = n.error();
      break;
    }
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(got, data);
  EXPECT_TRUE(end.Is(shadowaead::ErrZeroChunk())) << end.Text();
  auto n = await(r->Read(buf));
  ASSERT_TRUE(n) << "reads go on past the marker";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), "pkt");
}

// A frame header sealed by hand after a salt, for the reader's refusals.
std::string craftedHeader(uint8_t version, size_t padding, size_t payload, size_t extra = 0) {
  std::string out(SaltSize, 'S');
  auto aead = v4AEAD(kPsk, std::span(reinterpret_cast<const uint8_t*>(out.data()), SaltSize));
  uint8_t nonce[12] = {};
  // Version, two zero bytes, then padding and payload lengths, high byte first: a payload of 16384
  // becomes 0x40 0x00.
  uint8_t h[v4SealedHeaderSize] = {version, 0, 0, uint8_t(padding >> 8), uint8_t(padding), uint8_t(payload >> 8),
                                   uint8_t(payload)};
  // Sealed in place under the zero nonce, as the first header after the salt; the array has room
  // for the 7 plain bytes and the 16-byte tag.
  aead->Seal(h, nonce, std::span<const uint8_t>(h, v4HeaderSize));
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  return out + std::string(extra, 'x');
}

TEST(SnellV4, ReaderRefusals) {
  struct tc {
    std::string wire;
    std::string err;
  };
  std::string flipped = craftedHeader(4, 0, 5);
  // Changes one ciphertext byte inside the sealed header, so the tag no longer matches and the
  // lengths are not believed.
  flipped[SaltSize + 3] ^= 1;
  const tc cases[] = {
      {craftedHeader(4, 10, 0), "snell v4 zero chunk with padding"},
      {craftedHeader(3, 0, 5), "snell v4 invalid frame header"},
      {craftedHeader(4, 0, 16384), "snell v4 frame too large"},
      {craftedHeader(4, 16384, 1), "snell v4 frame too large"},
      {flipped, "cipher: message authentication failed"},
      {craftedHeader(4, 0, 0), "zero chunk"},
  };
  // No case carries a body, so each error has to come from the header alone. 16384 is one above
  // the largest length allowed, for padding as for payload.
  for (const auto& c : cases) {
    auto r = std::make_shared<v4Conn>(replay(c.wire), kPsk);
    std::vector<std::byte> buf(100);
    auto n = await(r->Read(buf));
    ASSERT_FALSE(n) << c.err;
    EXPECT_EQ(n.error().Text(), c.err);
  }
  // Writing what the reader refuses fails before anything goes out.
  auto w = std::make_shared<v4Conn>(replay(""), kPsk);
  EXPECT_EQ(await(w->WritePacketFrame(bytesOf(std::string(16384, 'p')))).Text(),
            "snell v4 frame too large");
}

TEST(SnellV4, Padding) {
  // Four bytes hold 32 bits, so 33 and -1 lie just outside the possible counts, and 32 and 0 below
  // are the two ends.
  EXPECT_EQ(makeV4BitCountPadding(4, 33).error().Text(), "snell v4 invalid padding bit count");
  EXPECT_EQ(makeV4BitCountPadding(4, -1).error().Text(), "snell v4 invalid padding bit count");
  EXPECT_EQ(hex(*makeV4BitCountPadding(4, 32)), "ffffffff");
  EXPECT_EQ(hex(*makeV4BitCountPadding(4, 0)), "00000000");
  // Counts that need at least one, two and three bytes, to show that the number of set bits is
  // exact across byte borders.
  for (int64_t ones : {1, 9, 17}) {
    auto p = makeV4BitCountPadding(3, ones);
    int64_t got = 0;
    for (auto b : *p) got += std::popcount(b);
    EXPECT_EQ(got, ones);
  }
  // A ciphertext-like payload (half its bits set) gets padding that moves the frame's ratio into 0.4-0.5 or
  // 1.6-1.7; a payload of all ones gets random padding.
  std::vector<uint8_t> s(400);
  // Bytes alternate between 0x0F and 0xF0, four set bits each, so the payload has 1600 ones in
  // 3200 bits, a ratio of 1.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(0x0F ^ (i & 1 ? 0xFF : 0));
  auto p = makeV4Padding(s, 300);
  ASSERT_TRUE(p);
  int64_t ones = 0;
  for (auto b : s) ones += std::popcount(b);
  for (auto b : *p) ones += std::popcount(b);
  // Ones to zeros over all 5600 bits. The low band asks for about 1600 to 1866 ones, that is 0 to
  // 266 in the padding; the high band for about 3447 to 3525. The bounds checked are a little
  // wider to allow for rounding.
  const double ratio = double(ones) / double(8 * 700 - ones);
  EXPECT_TRUE((ratio > 0.39 && ratio < 0.51) || (ratio > 1.59 && ratio < 1.71)) << ratio;
  EXPECT_EQ(makeV4Padding(s, 0)->size(), 0u);
  EXPECT_EQ(makeV4Padding(std::vector<uint8_t>(8, 0xFF), 5)->size(), 5u);
}

TEST(Snell, KeyDerivationMatchesPythonArgon2) {
  const std::string salt = "0123456789abcdef";
  auto key = DeriveKey(kPsk, std::span(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()));
  // The arguments after the salt are 3 passes, 8 KiB of memory, one lane and 32 bytes of output,
  // with Argon2id as the type.
  auto py = testsupport::sh(
      "/usr/bin/python3 -c \"from argon2.low_level import hash_secret_raw, Type; "
      "print(hash_secret_raw(b'psk', b'0123456789abcdef', 3, 8, 1, 32, Type.ID).hex())\"");
  // Python's print ends its output with a newline, so one is added to the expected side.
  EXPECT_EQ(hex(key) + "\n", py.out);
}

TEST(Snell, RequestHeaderAndReply) {
  auto w = sstest::wire([](net::ConnPtr c) { return c; },
                        [](auto& c) {
                          EXPECT_FALSE(await(WriteHeaderWithReuse(*c, "a.test", 443, 4, false)));
                          EXPECT_FALSE(await(WriteHeaderWithReuse(*c, "b", 80, 2, false)));
                          EXPECT_FALSE(await(WriteHeaderWithReuse(*c, "c", 1, 4, true)));
                          EXPECT_EQ(await(WriteHeaderWithReuse(*c, std::string(256, 'h'), 1, 4, false)).Text(),
                                    "snell: host longer than 255 bytes");
                          EXPECT_FALSE(await(WriteHeaderWithReuse(*c, std::string(255, 'h'), 1, 4, false)));
                          EXPECT_EQ(await(WriteUDPHeader(*c, 2)).Text(), "unsupport UDP version");
                          EXPECT_FALSE(await(WriteUDPHeader(*c, 3)));
                        });
  // Each header is version 1, command, a zero byte, host length, host and port, high byte first.
  // Command 5 asks for reuse: version 2 sends it even with reuse false, version 4 only when told
  // to. The refused calls leave no bytes here. Literals are split after a length because "\x06a"
  // would read as one escape, and the explicit sizes keep the zero bytes.
  const std::string want = std::string("\x01\x01\x00\x06" "a.test\x01\xbb", 12) + std::string("\x01\x05\x00\x01" "b\x00\x50", 7) +
                           std::string("\x01\x05\x00\x01" "c\x00\x01", 7) + std::string("\x01\x01\x00\xff", 4) +
                           std::string(255, 'h') + std::string("\x00\x01\x01\x06\x00", 5);
  EXPECT_EQ(hex(std::span(reinterpret_cast<const uint8_t*>(w.data()), w.size())),
            hex(std::span(reinterpret_cast<const uint8_t*>(want.data()), want.size())));

  struct tc {
    std::string in, err, data;
  };
  // The first byte is the reply's kind: 2 is an error with code 0x65 = 101, length 10 and text; 0
  // opens the tunnel and is stripped, so the first read gives only data.
  const tc cases[] = {
      {std::string("\x02\x65\x0a", 3) + "Remote EOF", "server reported code: 101, message: Remote EOF", ""},
      {std::string("\x00", 1) + "data", "", "data"},
      {"\x07", "command not support", ""},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<Snell>(replay(c.in), false);
    std::vector<std::byte> buf(16);
    auto n = await(s->Read(buf));
    if (c.err.empty()) {
      ASSERT_TRUE(n);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), c.data);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().Text(), c.err);
    }
  }
}

std::vector<uint8_t> socks(const std::string& hostport) { return *socks5::ParseAddr(hostport); }

TEST(Snell, UDPPackets) {
  auto p = BuildPacket(socks(std::string(255, 'n') + ":53"), bytesOf("q"));
  ASSERT_TRUE(p);
  // Command, name length, 255 name bytes and 2 port bytes make 259, plus one byte of payload.
  EXPECT_EQ(p->size(), 259u + 1);
  EXPECT_EQ((*p)[0], 1);
  EXPECT_EQ((*p)[1], 255);
  EXPECT_EQ((*p)[257], 0);
  EXPECT_EQ((*p)[258], 53);
  const auto v6 = socks("[2001:db8::1]:53");
  EXPECT_EQ(BuildPacket(v6, bytesOf(std::string(16363, 'x'))).error().Text(),
            "snell UDP payload too large");
  // An IPv6 head is 1 + 1 + 1 + 16 + 2 = 21 bytes, so 16362 bytes of payload just fill the 16383
  // of one frame.
  EXPECT_EQ(BuildPacket(v6, bytesOf(std::string(16362, 'x')))->size(), 16383u);
  EXPECT_EQ(BuildPacket({}, {}).error().Text(), "snell UDP address too large");
  EXPECT_EQ(BuildPacket(std::vector<uint8_t>{1, 127, 0}, {}).error().Text(), "snell UDP address invalid");
  // A zero where the name length would stand marks an IP address; the 4 after it gives the family,
  // then come address, port and payload.
  EXPECT_EQ(hex(*BuildPacket(socks("10.0.0.1:53"), bytesOf("q"))), "0100040a000001003571");

  struct tc {
    std::string in, err, dst, payload;
  };
  // An IP request may have an empty payload, but a domain request without one is refused. The
  // truncated address cases stop one byte short, and an IPv4-mapped IPv6 address comes out as
  // plain IPv4.
  const tc cases[] = {
      {"\x01", "snell invalid UDP request", "", ""},
      {std::string("\x02\x00\x04", 3), "snell invalid UDP request", "", ""},
      {std::string("\x01\x01h\x00\x35", 5), "snell invalid UDP domain request", "", ""},
      {std::string("\x01\x01h\x00\x35q", 6), "", "h:53", "q"},
      {std::string("\x01\x00", 2), "snell invalid UDP IP request", "", ""},
      {std::string("\x01\x00\x04\x0a\x00\x00\x01\x00\x35", 9), "", "10.0.0.1:53", ""},
      {std::string("\x01\x00\x04\x0a\x00\x00\x01\x00", 8), "snell invalid UDP IPv4 request", "", ""},
      {std::string("\x01\x00\x06", 3) + std::string(10, '\0') + std::string("\xff\xff\x0a\x00\x00\x02\x00\x35z", 9),
       "", "10.0.0.2:53", "z"},
      {std::string("\x01\x00\x06", 3) + std::string(17, '\0'), "snell invalid UDP IPv6 request", "", ""},
      {std::string("\x01\x00\x05", 3), "snell invalid UDP address type", "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseUDPRequest(std::span(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()));
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Destination.String(), c.dst);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->Payload.data()), r->Payload.size()), c.payload);
  }

  // The server's packets and the client's parse of them.
  EXPECT_EQ(BuildPacketResponse(socks("h.test:53"), {}).error().Text(), "snell UDP response address invalid");
  auto back = BuildPacketResponse(socks("[2001:db8::2]:5353"), bytesOf("answer"));
  std::vector<std::byte> small(3);
  auto got = ParsePacket(*back, small);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u) << "cut to the caller's buffer";
  EXPECT_EQ(got->second.String(), "[2001:db8::2]:5353");
  EXPECT_EQ(ParsePacket(std::vector<uint8_t>{4, 1, 2, 3, 4, 0}, small).error().Text(), "insufficient UDP length");
  // Seven bytes are enough for an IPv4 head, so here it is the family byte 5 that fails, not the
  // length as in the six-byte case above.
  EXPECT_EQ(ParsePacket(std::vector<uint8_t>{5, 1, 2, 3, 4, 0, 1}, small).error().Text(), "ip version invalid");
  EXPECT_EQ(ParsePacket({}, small).error().Text(), "insufficient UDP length");
}

TEST(SnellPool, KeepsTenIdleStreamsFor15Seconds) {
  std::chrono::steady_clock::time_point now{};
  int made = 0;
  // Keeps the far ends owned after the factory returns. The factory and the clock hold references
  // to these locals, so they are declared before the pool and outlive it.
  std::vector<net::ConnPtr> peers;
  auto pool = NewPool(
      [&](ContextPtr) -> net::Task<Result<SnellPtr>> {
        ++made;
        auto p = co_await net::LoopbackPair();
        peers.push_back(p->second);
        co_return std::make_shared<Snell>(p->first, true);
      },
      [&] { return now; });
  (void)pool;
  std::vector<SnellPtr> streams;
  for (int i = 0; i < 12; ++i) streams.push_back((*await(pool->Get()))->Stream());
  EXPECT_EQ(made, 12);
  // Twelve are offered and ten kept: the first ten come back below, so a full pool turns away the
  // newcomer instead of dropping its oldest.
  for (auto& s : streams) pool->putIdle(s);
  // Exactly 15 s is still young enough; the stream put back later is one millisecond over and is
  // replaced by a thirteenth.
  now += std::chrono::seconds(15);
  for (int i = 0; i < 10; ++i) EXPECT_EQ((*await(pool->Get()))->Stream(), streams[i]) << "oldest first";
  EXPECT_EQ(made, 12);
  pool->putIdle(streams[0]);
  now += std::chrono::milliseconds(15001);
  EXPECT_NE((*await(pool->Get()))->Stream(), streams[0]) << "older than 15 s";
  EXPECT_EQ(made, 13);
}

}  // namespace
}  // namespace korvel::snell
