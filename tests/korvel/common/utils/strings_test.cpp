/*
 * Checks the text and slice helpers: turning YAML or JSON into a list of strings, reversing UTF-8
 * text, reading bandwidth strings, and Filter and Map. The rate tests build on each other:
 * StringToBps answers 0 for what it cannot read, and RateOfKey and UpDownRates turn such an answer
 * into an error unless the text was empty.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "korvel/common/utils/slice.h"
#include "korvel/common/utils/strings.h"

namespace korvel::utils {
namespace {

using Texts = std::vector<std::string>;

TEST(ToStringSlice, YAMLAndJSON) {
  EXPECT_EQ(ToStringSlice(YAML::Load("1.1.1.1")).value(), Texts{"1.1.1.1"});
  EXPECT_EQ(ToStringSlice(YAML::Load("[a, 2, true, [x, y], {k: v}, ~]")).value(),
            (Texts{"a", "2", "true", "[x y]", "map[k:v]", "<nil>"}));
  EXPECT_EQ(ToStringSlice(boost::json::parse(R"("one")")).value(), Texts{"one"});
  // Inside an array any value is turned into text, null and objects included. Object keys come out
  // sorted: "b" is written first but "a" is printed first.
  EXPECT_EQ(ToStringSlice(boost::json::parse(R"(["a", 2, -3, 1.5, false, null, {"b":1,"a":2}])")).value(),
            (Texts{"a", "2", "-3", "1.5", "false", "<nil>", "map[a:2 b:1]"}));
  for (auto* y : {"{k: v}", "~"}) {
    auto r = ToStringSlice(YAML::Load(y));
    ASSERT_FALSE(r) << y;
    EXPECT_EQ(r.error().Text(), "value format error, must be string or array");
  }
  EXPECT_FALSE(ToStringSlice(YAML::Node()));
  // A number on its own is refused, although the same number inside an array is accepted.
  for (auto* j : {"{}", "null", "3"}) {
    auto r = ToStringSlice(boost::json::parse(j));
    ASSERT_FALSE(r) << j;
    EXPECT_EQ(r.error().Text(), "value format error, must be string or array");
  }
}

TEST(Reverse, CodePointsAndInvalidBytes) {
  EXPECT_EQ(Reverse("example.com"), "moc.elpmaxe");
  // The literal is split before the last "a" because a hex escape takes in every hex digit that
  // follows, and "a" is one.
  EXPECT_EQ(Reverse("a\xC3\xA9\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80\xC3\xA9" "a");  // é and an emoji kept whole
  // The single byte FF becomes U+FFFD, which takes three bytes, so the result can be longer than
  // the input.
  EXPECT_EQ(Reverse("a\xFF" "b"), "b\xEF\xBF\xBD" "a");
  EXPECT_EQ(Reverse("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // truncated sequence: one U+FFFD per byte
  EXPECT_EQ(Reverse(""), "");
}

TEST(StringToBps, Forms) {
  // Results are bytes per second. A bare number is taken as Mbps: 100 x 1,000,000 / 8 =
  // 12,500,000. A small "b" means bits and is divided by 8, rounding down (9bps gives 1), while a
  // capital "B" means bytes. Prefixes are powers of 1000, and case matters. In the last row the
  // number fits 64 bits but its product with the unit does not, which gives 0 rather than a
  // wrapped value.
  const std::pair<const char*, uint64_t> cases[] = {
      {"100", 12'500'000},
      {"100 Mbps", 12'500'000},
      {"100Mbps", 12'500'000},
      {"+100", 12'500'000},
      {"8Kbps", 1'000},
      {"10MBps", 10'000'000},
      {"1 Gbps", 125'000'000},
      {"2\tTBps", 2'000'000'000'000},
      {"9bps", 1},
      {"7Bps", 7},
      {"", 0},
      {"100 mbps", 0},
      {"10 MB/s", 0},
      {"1G", 0},
      {"-5", 0},
      {" 100Mbps", 0},
      {"100 kbps", 0},
      {"99999999999999999999Bps", 0},
      {"18446744073709551615TBps", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StringToBps(in), want) << in;
}

// A configured rate that reads as none would silently change the congestion controller.
TEST(StringToBps, AKeyedRateThatReadsAsNoneIsAnErrorNamingTheKey) {
  EXPECT_EQ(RateOfKey("up", "").value(), 0u);
  EXPECT_EQ(RateOfKey("up", "200 Mbps").value(), 25'000'000u);
  // "0" is well formed, yet it is refused like the others: only an empty text may stand for no
  // rate.
  for (const char* bad : {"200 mbps", "10 MB/s", "0", "-5"}) {
    auto r = RateOfKey("down", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().Text().find("down"), std::string::npos) << r.error().Text();
    EXPECT_NE(r.error().Text().find(bad), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(UpDownRates("8Kbps", "").value(), std::make_pair(uint64_t(1'000), uint64_t(0)));
  // A valid up rate does not hide the bad down rate, and the third argument is put in front of the
  // key in the message.
  auto both = UpDownRates("10 Mbps", "ten", "brutal ");
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().Text().find("brutal down rate \"ten\""), std::string::npos) << both.error().Text();
}

TEST(Slices, FilterAndMap) {
  std::vector<int> v{1, 2, 3, 4, 5};
  EXPECT_EQ(Filter(v, [](int x) { return x % 2 == 1; }), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(Map(v, [](int x) { return std::to_string(x * 10); }), (Texts{"10", "20", "30", "40", "50"}));
  // The predicate accepts everything, so the empty result can only come from the empty input.
  EXPECT_TRUE(Filter(std::vector<int>{}, [](int) { return true; }).empty());
}

}  // namespace
}  // namespace korvel::utils
