// The mieru wire against computed and published examples: keys per time slot, the user hint, the running nonce,
// metadata in its three layouts and its refusals, low-entropy payloads, the traffic pattern's text form and
// checks; and the UDP sender's congestion window, round-trip estimate and pacing.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "korvel/transport/mieru/congestion.h"
#include "korvel/transport/mieru/protocol.h"

namespace korvel::mieru {
namespace {

std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

TEST(MieruProtocol, KeysHintAndNonceMatchTheSheet) {
  auto h = HashPassword("pass", "user");
  EXPECT_EQ(hex(h), "52115d3907086d99333f05f74a8f76bedc98d4deed913a6ed80d6a234654db82");
  EXPECT_EQ(RoundToSlot(1700000000), 1700000040);
  EXPECT_EQ(RoundToSlot(1700000040 - 60), 1700000040) << "half-way rounds up";
  EXPECT_EQ(RoundToSlot(1700000040 - 61), 1700000040 - 120);
  auto keys = KeysAround(h, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  EXPECT_EQ(hex(keys[0]), "f46900d0aaa8e57152f12aca11ba3699fef9a6b699e57eb487031ae5b58c52a8");
  EXPECT_EQ(hex(keys[1]), "df91169e0448e6b602f116451ceb127a84b39aba26bb0adb2f87542cb237bab7");
  EXPECT_EQ(hex(keys[2]), "8d75780f7155cd08355b4885f44ed8211401a98c5bece56a0c0a2c5dbefc703b");

  Nonce n{};
  for (int i = 0; i < 16; ++i) n[i] = static_cast<uint8_t>(i);
  ApplyUserHint(n, "user");
  EXPECT_EQ(hex(std::span(n).subspan(20)), "555afb14");
  EXPECT_TRUE(CheckUserHint(n, "user"));
  EXPECT_FALSE(CheckUserHint(n, "other"));

  Nonce c{};
  c[22] = 0x01;
  c[23] = 0xff;
  Increment(c);
  EXPECT_EQ(c[22], 0x02);
  EXPECT_EQ(c[23], 0x00);
  Nonce all;
  all.fill(0xff);
  Increment(all);
  EXPECT_EQ(all, Nonce{}) << "wraps around";

  // Sealing: one flipped bit anywhere fails the open.
  const uint8_t msg[] = "through the node";
  std::vector<uint8_t> sealed(sizeof msg + TagSize), back(sizeof msg);
  Seal(keys[1], n, msg, sealed.data());
  EXPECT_TRUE(Open(keys[1], n, sealed, back.data()));
  EXPECT_EQ(std::memcmp(back.data(), msg, sizeof msg), 0);
  EXPECT_FALSE(Open(keys[0], n, sealed, back.data()));
  sealed[3] ^= 1;
  EXPECT_FALSE(Open(keys[1], n, sealed, back.data()));
}

TEST(MieruProtocol, MetadataLayoutsAndRefusals) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Metadata s;
  s.Type = Proto::OpenSessionRequest;
  s.Timestamp = MinutesOf(now);
  s.SessionID = 0x01020304;
  s.Seq = 7;
  s.Status = 1;
  s.PayloadLen = 1024;
  s.SuffixLen = 9;
  auto b = EncodeMetadata(s);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(hex(std::span(b).subspan(6, 4)), "01020304");
  EXPECT_EQ(b[14], 1);
  EXPECT_EQ(hex(std::span(b).subspan(15, 2)), "0400");
  EXPECT_EQ(b[17], 9);
  auto back = DecodeMetadata(b, now);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Seq, 7u);
  EXPECT_EQ(back->PayloadLen, 1024);

  Metadata d;
  d.Type = Proto::DataServerToClient;
  d.Timestamp = MinutesOf(now) + 1;
  d.UnAckSeq = 0x0a0b0c0d;
  d.Window = 256;
  d.Fragment = 2;
  d.PrefixLen = 3;
  d.PayloadLen = 32768;
  d.SuffixLen = 4;
  b = EncodeMetadata(d);
  EXPECT_EQ(hex(std::span(b).subspan(14, 11)), "0a0b0c0d010002038000" "04");
  back = DecodeMetadata(b, now);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UnAckSeq, 0x0a0b0c0du);
  EXPECT_EQ(back->PrefixLen, 3);

  struct tc {
    const char* what;
    Metadata m;
    uint8_t type;
  };
  Metadata old = s;
  old.Timestamp = MinutesOf(now) - 2;
  Metadata big = s;
  big.PayloadLen = 1025;
  const tc bad[] = {{"two minutes old", old, 2}, {"session payload over 1024", big, 2}, {"unknown type", s, 12},
                    {"low-entropy type without its fields", s, 10}};
  for (const auto& c : bad) {
    auto e = EncodeMetadata(c.m);
    e[0] = c.type;
    EXPECT_FALSE(DecodeMetadata(e, now)) << c.what;
  }
}

TEST(MieruProtocol, LowEntropyPayloads) {
  // The published example: mode 32, half-mask 0x0f0f0f0f, no rotation.
  Metadata md;
  md.Type = Proto::DataClientToServerLowEntropy;
  md.LowEntropyMode = 1;
  md.HalfMask = 0x0f0f0f0f;
  md.ExtractedLen = 4;
  const uint8_t src[] = {0x12, 0x34, 0x56, 0x78};
  uint8_t enc[8], back[4];
  LowEntropyEncode(md, false, src, enc);
  EXPECT_EQ(hex(enc), "0102030405060708");
  LowEntropyEncode(md, true, src, enc);
  EXPECT_EQ(hex(enc), "f1f2f3f4f5f6f7f8");
  LowEntropyDecode(md, enc, back);
  EXPECT_EQ(hex(back), "12345678");

  // Chunk i's mask is the first one rotated i times: with nothing to carry, padding 1 shows it inverted.
  for (const int rotation : {0, 5, 15, 16, 48, 240}) {
    SCOPED_TRACE(rotation);
    md.MaskRotation = static_cast<uint8_t>(rotation);
    md.HalfMask = 0x00ff00f1;
    md.LowEntropyMode = 1;
    md.ExtractedLen = 12;
    uint8_t zero[12] = {}, out[24];
    LowEntropyEncode(md, true, zero, out);
    uint64_t mask = 0x00ff00f100ff00f1;
    for (int i = 0; i < 3; ++i) {
      uint64_t w = 0;
      for (int j = 0; j < 8; ++j) w = w << 8 | out[8 * i + j];
      EXPECT_EQ(~w, mask) << "chunk " << i;
      mask = rotation <= 15 ? std::rotr(mask, rotation) : std::rotl(mask, rotation / 16);
    }
  }

  // Round trips in every mode over lengths that end inside a chunk, and the limits of the lengths.
  std::mt19937 rng(3);
  for (int mode = 1; mode <= 4; ++mode) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{6}, size_t{7}, size_t{13}, size_t{1000}, MaxLowEntropyTCPPayload(mode)}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " length " + std::to_string(n));
      std::vector<uint8_t> plain(n);
      for (auto& b : plain) b = static_cast<uint8_t>(rng());
      Metadata m;
      m.Type = Proto::DataServerToClientLowEntropy;
      m.Timestamp = MinutesOf(std::chrono::system_clock::now());
      MakeLowEntropy(m, mode, 16 * mode + 0, n);
      EXPECT_EQ(std::popcount(m.HalfMask), 12 + 4 * mode);
      EXPECT_EQ(m.PayloadLen, (n + 3 + mode - 1) / (3 + mode) * 8);
      auto b = EncodeMetadata(m);
      auto d = DecodeMetadata(b, std::chrono::system_clock::now());
      ASSERT_TRUE(d) << d.error().Text();
      EXPECT_EQ(d->HalfMask, m.HalfMask);
      EXPECT_EQ(d->ExtractedLen, n);
      EXPECT_EQ(PlainLen(*d), n);

      Key k{};
      k[0] = 9;
      Nonce nonce{};
      std::vector<uint8_t> wire;
      SealPayload(k, nonce, *d, mode % 2 == 0, plain, wire);
      ASSERT_EQ(wire.size(), n ? m.PayloadLen + TagSize : 0u);
      if (!n) continue;
      std::vector<uint8_t> opened(n);
      ASSERT_TRUE(OpenPayload(k, nonce, *d, wire, opened.data()));
      EXPECT_EQ(opened, plain);
      wire[wire.size() / 3] ^= 0x40;  // lands on a data bit or on padding; the tag covers the data
      const bool ok = OpenPayload(k, nonce, *d, wire, opened.data());
      if (ok) EXPECT_EQ(opened, plain);
    }
  }
  EXPECT_LE(LowEntropyLen(1, MaxLowEntropyTCPPayload(1)), 65535u);
  EXPECT_GT(LowEntropyLen(1, MaxLowEntropyTCPPayload(1) + 1), 65535u);
  EXPECT_EQ(LowEntropyFit(2, 1312), 1312u / 8 * 5);

  // Fields that do not fit together are refused.
  const auto now = std::chrono::system_clock::now();
  Metadata good;
  good.Type = Proto::DataClientToServerLowEntropy;
  good.Timestamp = MinutesOf(now);
  MakeLowEntropy(good, 2, 3, 100);
  ASSERT_TRUE(DecodeMetadata(EncodeMetadata(good), now));
  auto with = [&](auto f) {
    Metadata m = good;
    f(m);
    return m;
  };
  struct tc {
    const char* what;
    Metadata m;
  };
  const tc bad[] = {
      {"mode 0", with([](Metadata& m) { m.LowEntropyMode = 0; })},
      {"mode 5", with([](Metadata& m) { m.LowEntropyMode = 5; })},
      {"half-mask of another mode", with([](Metadata& m) { m.HalfMask = 0x0000ffff; })},
      {"rotation 17", with([](Metadata& m) { m.MaskRotation = 17; })},
      {"encoded length off by a chunk", with([](Metadata& m) { m.PayloadLen += 8; })},
      {"plain length over 32768", with([](Metadata& m) {
         m.ExtractedLen = 32769;
         m.PayloadLen = static_cast<uint16_t>(LowEntropyLen(2, 32769));
       })},
  };
  for (const auto& c : bad) EXPECT_FALSE(DecodeMetadata(EncodeMetadata(c.m), now)) << c.what;
}

TEST(MieruCongestion, WindowEstimateAndPacing) {
  using namespace std::chrono_literals;
  const auto t0 = Congestion::Clock::time_point{} + 1000s;
  // Segments the pacer lets go at once at t.
  auto burst = [](Congestion& c, Congestion::Clock::time_point t) {
    int n = 0;
    for (; n < 1000 && c.NextSend() <= t; ++n) c.OnSent(t);
    return n;
  };
  Congestion c;
  EXPECT_EQ(c.RTO(), 200ms) << "before any sample";
  EXPECT_EQ(burst(c, t0), 1000) << "unpaced before any sample";
  // Slow start: one segment more per acknowledged segment.
  c.OnAck(32, 32, 50ms, t0, 10000);
  EXPECT_DOUBLE_EQ(c.Window(), 64);
  EXPECT_EQ(*c.SRTT(), 50ms);
  EXPECT_EQ(c.RTO(), 200ms) << "50 ms + 4 x 25 ms stays under the floor";
  // 1.25 windows per round trip: a segment per 50 ms / 80 = 625 us, after a burst of ten.
  EXPECT_EQ(burst(c, t0 + 1s), 10);
  EXPECT_EQ(burst(c, t0 + 1s + 5ms), 8);
  // A sender that keeps fewer than half the window out does not grow it.
  c.OnAck(10, 42, std::nullopt, t0, 31);
  EXPECT_DOUBLE_EQ(c.Window(), 64);

  // One reduction for the losses of one window; acknowledgements inside it do not grow the window.
  EXPECT_TRUE(c.OnLoss(40, 100));
  EXPECT_DOUBLE_EQ(c.Window(), 64 * 0.7);
  EXPECT_FALSE(c.OnLoss(60, 120));
  EXPECT_TRUE(c.InRecovery(70));
  c.OnAck(30, 70, std::nullopt, t0 + 10ms, 10000);
  EXPECT_DOUBLE_EQ(c.Window(), 64 * 0.7);
  EXPECT_FALSE(c.InSlowStart());

  // Out of recovery the window grows back along the cubic: to the old window after K = cbrt(64 x 0.3 / 0.4)
  // seconds (less one round trip, which it looks ahead), and past it after that.
  Congestion g;
  g.OnAck(32, 32, 1s, t0, 10000);
  EXPECT_TRUE(g.OnLoss(40, 100));
  g.OnAck(1, 100, std::nullopt, t0, 10000);
  const double k = std::cbrt(64 * 0.3 / 0.4);
  auto at = [&](double s) {
    return t0 + std::chrono::duration_cast<Congestion::Clock::duration>(std::chrono::duration<double>(s));
  };
  for (int i = 0; i < 2000; ++i) g.OnAck(1, 101 + i, std::nullopt, at((k - 1) * i / 2000), 10000);
  EXPECT_GT(g.Window(), 60);
  EXPECT_LT(g.Window(), 64.5);
  for (int i = 0; i < 5000; ++i) g.OnAck(1, 3000 + i, std::nullopt, at(k - 1 + 5.0 * i / 5000), 10000);
  EXPECT_GT(g.Window(), 80);
  // A later loss reduces again.
  const double before = g.Window();
  EXPECT_TRUE(g.OnLoss(9000, 9500));
  EXPECT_NEAR(g.Window(), before * 0.7, 0.01);

  // Long round trips give long time-outs, capped at 10 s.
  Congestion slow;
  slow.OnAck(1, 1, 1s, t0, 10000);
  EXPECT_EQ(slow.RTO(), 3s) << "1 s + 4 x 0.5 s";
  Congestion slower;
  slower.OnAck(1, 1, 20s, t0, 10000);
  EXPECT_EQ(slower.RTO(), 10s);
  // Repeated losses leave a window of four.
  for (uint32_t i = 0; i < 20; ++i) slower.OnLoss(100 * i, 100 * i + 50);
  EXPECT_DOUBLE_EQ(slower.Window(), Congestion::MinWindow);
}

TEST(MieruProtocol, TrafficPatternTextFormAndChecks) {
  TrafficPattern p;
  p.Seed = -5;
  p.UnlockAll = false;
  p.TCPFragment = TrafficPattern::FragmentPattern{true, 50};
  p.Nonce = TrafficPattern::NoncePattern{3, true, 2, 8, {"aabb", "00112233"}};
  p.Padding = TrafficPattern::PaddingPattern{100, 0};
  auto text = EncodeTrafficPattern(p);
  auto back = DecodeTrafficPattern(text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Seed, -5);
  EXPECT_EQ(back->UnlockAll, false) << "presence of a false value is kept";
  EXPECT_EQ(back->TCPFragment->MaxSleepMs, 50);
  EXPECT_EQ(back->Nonce->CustomHexStrings, (std::vector<std::string>{"aabb", "00112233"}));
  EXPECT_EQ(back->Padding->MaxEndPaddingLen, 0);
  EXPECT_FALSE(back->LowEntropy);
  EXPECT_FALSE(ValidateTrafficPattern(*back));
  EXPECT_EQ(EncodeTrafficPattern(*back), text);
  // A known encoding: seed 1 and padding {1: 255}.
  TrafficPattern known;
  known.Seed = 1;
  known.Padding = TrafficPattern::PaddingPattern{255, {}};
  EXPECT_EQ(EncodeTrafficPattern(known), "CAEqAwj/AQ==");

  // A fixed nonce prefix is used as given, and the hint still closes the nonce.
  auto sh = ShapingOf(std::optional<TrafficPattern>(*back));
  auto n = NewNonce(sh, "user", true);
  EXPECT_TRUE((n[0] == 0xaa && n[1] == 0xbb) || (n[0] == 0 && n[1] == 0x11 && n[2] == 0x22 && n[3] == 0x33));
  EXPECT_TRUE(CheckUserHint(n, "user"));
  EXPECT_EQ(sh.MaxPrefix, 100);
  EXPECT_EQ(sh.MaxSuffix, 0);

  EXPECT_FALSE(DecodeTrafficPattern("not base64!"));
  EXPECT_FALSE(DecodeTrafficPattern("CP8=")) << "a varint cut short";
  auto fragment = [](int sleep) {
    TrafficPattern t;
    t.TCPFragment = TrafficPattern::FragmentPattern{true, sleep};
    return t;
  };
  auto nonce = [](std::optional<int32_t> min, std::optional<int32_t> max, std::vector<std::string> hex) {
    TrafficPattern t;
    t.Nonce = TrafficPattern::NoncePattern{3, {}, min, max, std::move(hex)};
    return t;
  };
  auto padding = [](int mid) {
    TrafficPattern t;
    t.Padding = TrafficPattern::PaddingPattern{mid, {}};
    return t;
  };
  auto entropy = [](int mode, std::optional<int32_t> rotation) {
    TrafficPattern t;
    t.LowEntropy = TrafficPattern::LowEntropyPattern{mode, rotation};
    return t;
  };
  struct tc {
    const char* what;
    TrafficPattern p;
  };
  const tc bad[] = {
      {"sleep 101", fragment(101)},
      {"nonce max 13", nonce({}, 13, {})},
      {"nonce min over max", nonce(6, 5, {})},
      {"odd hex", nonce({}, {}, {"abc"})},
      {"13-byte hex", nonce({}, {}, {std::string(26, 'a')})},
      {"padding 256", padding(256)},
      {"mode 5", entropy(5, {})},
      {"rotation 17", entropy(1, 17)},
  };
  for (const auto& c : bad) {
    auto d = DecodeTrafficPattern(EncodeTrafficPattern(c.p));
    ASSERT_TRUE(d) << c.what;
    EXPECT_TRUE(ValidateTrafficPattern(*d)) << c.what;
  }
  auto ok = DecodeTrafficPattern(EncodeTrafficPattern(entropy(4, 48)));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ValidateTrafficPattern(*ok)) << "rotation 48 is left by 3";
}

}  // namespace
}  // namespace korvel::mieru
