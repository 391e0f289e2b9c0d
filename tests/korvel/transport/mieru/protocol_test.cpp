// The mieru wire against the fact sheet's computed examples: keys per time slot, the user hint, the running
// nonce, metadata in both layouts and its refusals, and the traffic pattern's text form and checks.
#include <gtest/gtest.h>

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
                    {"low-entropy type", s, 10}};
  for (const auto& c : bad) {
    auto e = EncodeMetadata(c.m);
    e[0] = c.type;
    EXPECT_FALSE(DecodeMetadata(e, now)) << c.what;
  }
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
