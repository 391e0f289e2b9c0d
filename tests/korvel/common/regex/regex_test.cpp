/*
 * Covers compiling, matching and replacing with a regex wrapper. Compile gives either a shared
 * handle or an error text; the handle then answers with a plain yes or no, a detailed outcome, or
 * a rewritten string. A search that runs out of its limit is kept apart from an ordinary miss in
 * the detailed outcome alone.
 */
#include "korvel/common/regex/regex.h"

#include <gtest/gtest.h>

namespace korvel::regex {
namespace {

TEST(Regex, MatchesCaselessAndUtf8) {
  struct Case {
    const char* pattern;
    bool caseless;
    const char* text;
    bool want;
  } cases[] = {
      {"^HK", false, "hk-01", false},
      {"^HK", true, "hk-01", true},
      {"香港|HK", true, "Node 香港 02", true},
      {"(?i)jp", false, "Tokyo JP", true},
      {"\\d{2}$", false, "node-7", false},
      {"é", true, "CAFÉ", true},
  };
  for (const auto& c : cases) {
    auto re = Regex::Compile(c.pattern, {.caseless = c.caseless});
    ASSERT_TRUE(re) << c.pattern;
    EXPECT_EQ((*re)->MatchString(c.text), c.want) << c.pattern << " on " << c.text;
  }
  // Bytes that are not UTF-8 are text that does not match, not a failure.
  auto re = Regex::Compile("a");
  ASSERT_TRUE(re);
  // The explicit length covers two invalid bytes, a space and the letter; the letter is still
  // found after the invalid bytes.
  EXPECT_TRUE((*re)->MatchString(std::string("\xff\xfe a", 4)));
}

TEST(Regex, BadPatternNamesTheFault) {
  auto re = Regex::Compile("(unclosed");
  ASSERT_FALSE(re);
  EXPECT_NE(re.error().Text().find("error parsing regexp: "), std::string::npos) << re.error().Text();
  // The pattern is 9 characters long, so offset 9 is its end, where the closing parenthesis is
  // missing.
  EXPECT_NE(re.error().Text().find("at offset 9"), std::string::npos) << re.error().Text();
}

TEST(Regex, CatastrophicBacktrackingHitsTheLimitAndIsNoMatch) {
  auto re = Regex::Compile("^(a+)+$");
  ASSERT_TRUE(re);
  // A run of 40 letters can be split among the nested repeats in 2^39 ways, and the final b makes
  // each split fail.
  std::string text(40, 'a');
  text += 'b';
  EXPECT_EQ((*re)->Find(text), MatchOutcome::LimitHit);
  EXPECT_FALSE((*re)->MatchString(text));
  EXPECT_EQ((*re)->Find("aaaa"), MatchOutcome::Matched);
}

TEST(Regex, ReplaceAllExpandsGroupsAndNames) {
  auto re = Regex::Compile("(?<cc>[A-Z]{2})-(\\d+)");
  ASSERT_TRUE(re);
  // For HK-1 the named group gives HK and group 2 gives 1, hence HK_1.
  auto out = (*re)->ReplaceAll("HK-1 and JP-22", "${cc}_$2");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, "HK_1 and JP_22");
  // Growth past the first output guess.
  const std::string pad(200, 'x');
  // The result is 202 characters from a 4-character input, so output space sized by the input
  // cannot be enough.
  std::string replacement = pad;
  replacement.append("$1");
  std::string want = pad;
  want.append("HK");
  auto grow = (*re)->ReplaceAll("HK-1", replacement);
  ASSERT_TRUE(grow);
  EXPECT_EQ(*grow, want);
  // The pattern has two groups, so a reference to group 9 is an error, not empty text.
  EXPECT_FALSE((*re)->ReplaceAll("HK-1", "$9"));
  auto none = (*re)->ReplaceAll("nothing", "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "nothing");
}

}  // namespace
}  // namespace korvel::regex
