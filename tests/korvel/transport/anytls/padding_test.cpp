// The scheme text, its parse, the drawn sizes and the shaping of one write under scripted sizes.
#include "korvel/transport/anytls/padding/padding.h"

#include <gtest/gtest.h>

#include "korvel/transport/anytls/client.h"
#include "korvel/transport/anytls/util/string_map.h"

namespace korvel::anytls::padding {
namespace {

TEST(StringMapTest, SplitsAtLineFeedsAndFirstEquals) {
  auto m = util::StringMapFromBytes(std::string_view("a=1\nnoequals\nb=x=y\r\na=2\n=e"));
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "2");      // a later pair wins
  EXPECT_EQ(m["b"], "x=y\r");  // nothing is trimmed
  EXPECT_EQ(m[""], "e");
  EXPECT_EQ(util::ToBytes(util::StringMap{{"v", "2"}, {"k", "x"}}), "k=x\nv=2");
  EXPECT_EQ(util::StringMapFromBytes(std::string_view(util::ToBytes(m))), m);
}

TEST(PaddingFactoryTest, WhatParses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"", false},        {"no pairs here", false}, {"0=30-30", false},  // no stop
      {"stop=x\n0=1-2", false}, {"stop=\n", false},       {"stop=3", true},
      {"stop=+3\n1=5-5", true},
  };
  for (const auto& c : cases) EXPECT_EQ(PaddingFactory::New(c.text) != nullptr, c.ok) << c.text;

  Holder h;
  auto before = h.Load();
  EXPECT_FALSE(UpdatePaddingScheme("stop", h));
  EXPECT_EQ(h.Load(), before);
  EXPECT_TRUE(UpdatePaddingScheme("stop=1\n0=5-5", h));
  EXPECT_EQ(h.Load()->Stop(), 1u);
  EXPECT_EQ(h.Load()->RawScheme(), "stop=1\n0=5-5");
  // A scheme that no 16-bit frame length can carry is refused.
  EXPECT_EQ(PaddingFactory::New("stop=1\n9=" + std::string(65536, '1')), nullptr);
}

TEST(PaddingFactoryTest, DefaultSchemeIdentity) {
  auto f = DefaultPaddingFactory();
  EXPECT_EQ(f->Md5(), "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(f->Stop(), 8u);
  // Line order alone makes another scheme.
  auto swapped = PaddingFactory::New("0=30-30\nstop=8");
  auto plain = PaddingFactory::New("stop=8\n0=30-30");
  EXPECT_NE(swapped->Md5(), plain->Md5());
}

TEST(PaddingFactoryTest, GeneratedSizes) {
  auto f = PaddingFactory::New(
      "stop=9\n0=30-30\n1=500-100\n2=0-10,-5-10,7,C, 5-6,c,4-4\n3=9-9,500-1000\n08=1-1\n4=70000-70000");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  // Everything but the check mark and the last range is skipped: lo 0, three parts, a bare number, "C", a blank.
  EXPECT_EQ(f->GenerateRecordPayloadSizes(2), (std::vector<int64_t>{CheckMark, 4}));
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());  // "08" names no packet
  EXPECT_EQ(f->GenerateRecordPayloadSizes(4), std::vector<int64_t>{MaxRecordPayload});
  int64_t lo = 1000, hi = 0;
  // 20000 draws of 400 values: an end missed by chance has odds of about e^-50.
  for (int i = 0; i < 20000; ++i) {
    auto s = f->GenerateRecordPayloadSizes(1);  // 500-100 reads as 100-500
    ASSERT_EQ(s.size(), 1u);
    lo = std::min(lo, s[0]);
    hi = std::max(hi, s[0]);
  }
  EXPECT_EQ(lo, 100);
  EXPECT_EQ(hi, 499);  // the upper bound itself is never drawn
  for (int i = 0; i < 2000; ++i) {
    auto t = f->GenerateRecordPayloadSizes(3);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0], 9);
    EXPECT_GE(t[1], 500);
    EXPECT_LT(t[1], 1000);
  }
}

TEST(ShapeTest, ScriptedSizes) {
  struct Case {
    const char* what;
    std::vector<int64_t> sizes;
    size_t n;
    std::vector<Record> want;
  } cases[] = {
      {"50 at 300", {300}, 50, {{50, true, 243}}},
      {"95 at 100: no room for a frame", {100}, 95, {{95, false, 0}}},
      {"2000 at 450,c,700,c,900,c,...",
       {450, CheckMark, 700, CheckMark, 900, CheckMark, 600, CheckMark, 600},
       2000,
       {{450, false, 0}, {700, false, 0}, {850, true, 43}}},
      {"10 at 420, then the check mark ends it", {420, CheckMark, 800}, 10, {{10, true, 403}}},
      {"nothing left: padding alone", {9, 600}, 5, {{5, false, 0}, {0, true, 600}}},
      {"no line: one write", {}, 77, {{77, false, 0}}},
      {"sizes run out: the rest in one write", {10}, 30, {{10, false, 0}, {20, false, 0}}},
  };
  for (const auto& c : cases) {
    auto got = Shape(c.sizes, c.n);
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    size_t data = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].dataLen, c.want[i].dataLen) << c.what << " #" << i;
      EXPECT_EQ(got[i].padFrame, c.want[i].padFrame) << c.what << " #" << i;
      EXPECT_EQ(got[i].padLen, c.want[i].padLen) << c.what << " #" << i;
      data += got[i].dataLen;
    }
    EXPECT_EQ(data, c.n) << c.what;
  }
  // The shaped records of the first cases have exactly the drawn sizes.
  EXPECT_EQ(Shape(std::vector<int64_t>{300}, 50)[0].Size(), 300u);
  EXPECT_EQ(Shape(std::vector<int64_t>{450, CheckMark, 700, CheckMark, 900}, 2000)[2].Size(), 900u);
}

TEST(ShapeTest, OversizedSchemeStaysInFrames) {
  auto f = PaddingFactory::New("stop=2\n0=20000-20000\n1=70000-70000");
  ASSERT_TRUE(f);
  std::array<uint8_t, 32> digest{};
  auto auth = AuthPacket(digest, *f);
  EXPECT_EQ(auth.size(), 34u + 16350u);
  EXPECT_EQ(static_cast<int>(auth[32]) << 8 | static_cast<int>(auth[33]), 16350);
  for (size_t n : {size_t{0}, size_t{10}, size_t{65535}, size_t{200000}}) {
    for (const auto& r : Shape(f->GenerateRecordPayloadSizes(1), n)) {
      if (r.padFrame) {
        EXPECT_LE(r.padLen, 65535u) << n;
      }
    }
  }
  // No line for packet 0, or a check mark first: no padding, the length bytes still there.
  for (const char* s : {"stop=1", "stop=1\n0=c,30-30"}) EXPECT_EQ(AuthPacket(digest, *PaddingFactory::New(s)).size(), 34u) << s;
}

}  // namespace
}  // namespace korvel::anytls::padding
