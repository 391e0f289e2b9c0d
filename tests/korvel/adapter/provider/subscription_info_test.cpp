// Reading the "subscription-userinfo" header: case, blanks, fractions and exponents, bad values, saturation.
#include "korvel/adapter/provider/subscription_info.h"

#include <gtest/gtest.h>

#include <limits>

#include "korvel/log/log.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::provider {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(SubscriptionInfo, HeaderTable) {
  struct row {
    const char* header;
    SubscriptionInfo want;
    int warnings;
  };
  const row rows[] = {
      {"upload=1024; download=2048; total=1073741824; expire=1767225600", {1024, 2048, 1073741824, 1767225600}, 0},
      {"Upload = 5 ;DOWNLOAD=6;  Total=7", {5, 6, 7, 0}, 0},
      {"total=1.5e3; upload=2.9; download=-2.9", {2, -2, 1500, 0}, 0},
      {"expire=; upload=3", {3, 0, 0, 0}, 1},
      {"upload=3; noequals; ;;", {3, 0, 0, 0}, 0},
      {"", {0, 0, 0, 0}, 0},
      {"upload=1; upload=9", {9, 0, 0, 0}, 0},
      {"unknown=abc; total=+8", {0, 0, 8, 0}, 1},
      // Not-a-number and infinity words are no numbers; out-of-range values saturate.
      {"upload=nan; download=inf; total=infinity; expire=0x10", {0, 0, 0, 0}, 4},
      {"upload=1e400; download=-1e400; total=99999999999999999999", {kMax, kMin, kMax, 0}, 0},
      {"upload=9223372036854775807; download=-9223372036854775808", {kMax, kMin, 0, 0}, 0},
      {"upload=1.; download=.5; total=1e; expire=+-1", {1, 0, 0, 0}, 2},
      {"upload=1\t; total=2", {0, 0, 2, 0}, 1},  // only U+0020 is removed
  };
  for (const auto& r : rows) {
    testing::logLines lines;
    EXPECT_EQ(NewSubscriptionInfo(r.header), r.want) << r.header;
    auto warned = lines.Starting("[Provider] get subscription-userinfo: failed to parse value '");
    EXPECT_EQ(static_cast<int>(warned.size()), r.warnings) << r.header;
  }
}

TEST(SubscriptionInfo, JsonHasTheFourKeysInOrder) {
  SubscriptionInfo i{1, -2, 3, 4};
  EXPECT_EQ(i.MarshalJSON(), R"({"Upload":1,"Download":-2,"Total":3,"Expire":4})");
}

}  // namespace
}  // namespace korvel::provider
