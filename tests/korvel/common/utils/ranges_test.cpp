/*
 * Checks integer ranges from text to use: parsing lists and single ranges, the limit on entries,
 * membership, merging and walking. Many checks compare the String form, where ranges are joined by
 * "/" and an empty set prints as "*".
 */
#include <gtest/gtest.h>

#include "korvel/common/utils/ranges.h"

namespace korvel::utils {
namespace {

// Folds the value and the error into one string, so a single table can list accepted and refused
// inputs.
template <class T>
std::string text(std::string_view in) {
  auto r = NewUnsignedRanges<T>(in);
  return r ? r->String() : "error: " + r.error().Text();
}

TEST(IntRanges, Parsing) {
  // Reversed bounds are swapped, so "443-80" gives 80-443, but the ranges keep the order they were
  // written in. An error quotes only the trimmed entry that failed: "10, 2 0" reports "2 0".
  const std::pair<const char*, const char*> cases[] = {
      {"", "*"},
      {"  *  ", "*"},
      {"80", "80"},
      {"443-80", "80-443"},
      {"100,1-10", "100/1-10"},
      {" 1 , 2/3 ", "1/2/3"},
      {"1 - 5", "1-5"},
      {"[1000-2000]", "1000-2000"},
      {"[ 7 ]", "7"},
      {"1,,2", "1/2"},
      {"0065535", "65535"},
      {"1-2-3", "error: invalid range: 1-2-3"},
      {"abc", "error: invalid range: abc"},
      {"-5", "error: invalid range: -5"},
      {"5-", "error: invalid range: 5-"},
      {"+5", "error: invalid range: +5"},
      {"0x10", "error: invalid range: 0x10"},
      {"10, 2 0", "error: invalid range: 2 0"},
      // Values beyond the element width are refused, not cut to their low bits.
      {"65536", "error: invalid range: 65536"},
      {"80-70000", "error: invalid range: 80-70000"},
      {"18446744073709551616", "error: invalid range: 18446744073709551616"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text<uint16_t>(in), want) << in;

  // The upper bound follows the element type: 300 is refused for uint8_t, though the same digits
  // would fit uint16_t.
  EXPECT_EQ(text<uint8_t>("255"), "255");
  EXPECT_EQ(text<uint8_t>("300"), "error: invalid range: 300");
  EXPECT_EQ(text<uint32_t>("4294967295"), "4294967295");
  EXPECT_EQ(text<uint32_t>("4294967296"), "error: invalid range: 4294967296");
  EXPECT_EQ(text<uint64_t>("18446744073709551615"), "18446744073709551615");
}

TEST(IntRanges, EntryLimit) {
  std::string text28, text29 = "1";
  for (int i = 1; i <= 28; ++i) text28 += (i > 1 ? "," : "") + std::to_string(i);
  for (int i = 2; i <= 28; ++i) text29 += ",";  // 28 entries, most of them empty
  // The loop above adds 27 commas after "1", making 28 entries, and "/2" adds the 29th. Only two
  // hold a number, so blank entries count towards the limit although parsing drops them.
  text29 += "/2";
  auto ok = NewUnsignedRanges<uint16_t>(text28);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 28u);
  for (const auto& t : {text28 + ",29", text29}) {
    auto r = NewUnsignedRanges<uint16_t>(t);
    ASSERT_FALSE(r) << t;
    EXPECT_EQ(r.error().Text(), "intRanges error, too many ranges to use, maximum support 28 ranges");
    EXPECT_TRUE(r.error().Is(ErrIntRanges()));
  }
  // The list form has no entry limit and skips blank elements.
  std::vector<std::string> list(40, "7");
  list.push_back("  ");
  list.push_back("8-9");
  auto l = NewUnsignedRangesFromList<uint16_t>(list);
  ASSERT_TRUE(l);
  // The 40 sevens and "8-9" make 41. Duplicates are kept and only the blank element is dropped.
  EXPECT_EQ(l->size(), 41u);
  EXPECT_EQ(l->back(), Range<uint16_t>(8, 9));
  EXPECT_EQ(NewUnsignedRangesFromList<uint16_t>({"1", "x"}).error().Text(), "invalid range: x");
}

TEST(IntRanges, SingleRange) {
  // For a single range an empty text means 0-0, unlike the list form, where it means no ranges at
  // all.
  EXPECT_EQ(NewUnsignedRange<uint64_t>("").value(), Range<uint64_t>(0, 0));
  EXPECT_EQ(NewUnsignedRange<uint64_t>("30-5").value(), Range<uint64_t>(5, 30));
  EXPECT_EQ(NewUnsignedRange<uint64_t>("1,2").error().Text(), "invalid range: 1,2");
}

TEST(IntRanges, CheckAndContains) {
  IntRanges<uint16_t> empty;
  // A set without ranges accepts every number, in line with its "*" text, so an empty set must not
  // be taken to mean "match nothing".
  EXPECT_TRUE(empty.Check(0));
  EXPECT_TRUE(empty.Check(65535));
  auto r = NewUnsignedRanges<uint16_t>("80,1000-2000").value();
  EXPECT_TRUE(r.Check(80));
  EXPECT_TRUE(r.Check(2000));
  EXPECT_FALSE(r.Check(81));

  Range<uint16_t> x(1, 5);
  EXPECT_TRUE(x.Contains(1));
  // Contains includes both ends, LeftContains only the lower one and RightContains only the upper
  // one.
  EXPECT_TRUE(x.Contains(5));
  EXPECT_TRUE(x.LeftContains(1));
  EXPECT_FALSE(x.LeftContains(5));
  EXPECT_FALSE(x.RightContains(1));
  EXPECT_TRUE(x.RightContains(5));
}

TEST(IntRanges, Merge) {
  // Merging sorts by start and also joins neighbours: 1-5 and 6-9 become 1-9, while 1-5 and 7-9
  // stay apart because 6 is missing.
  const std::pair<const char*, const char*> cases[] = {
      {"100,1-10", "1-10/100"},
      {"1-5,6-9,20", "1-9/20"},
      {"1-5,7-9", "1-5/7-9"},
      {"5-10,5-7", "5-10"},
      {"20,1-30,40", "1-30/40"},
      {"65535,0-65535,3", "0-65535"},
      {"", "*"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(NewUnsignedRanges<uint16_t>(in).value().Merge().String(), want) << in;
  }
  // The top range ends at the largest uint8_t. One more, cut to that width, would be 0, so the
  // neighbour test has to hold at this edge for 255-255 to be absorbed.
  IntRanges<uint8_t> top{{250, 255}, {10, 20}, {255, 255}};
  EXPECT_EQ(top.Merge().String(), "10-20/250-255");
}

TEST(IntRanges, Walk) {
  // Walking up to 255 must also end: a uint8_t counter wraps from 255 to 0, so a plain "v <= end"
  // loop would run forever.
  IntRanges<uint8_t> r{{250, 255}};
  std::vector<int> seen;
  r.Range([&](uint8_t v) {
    seen.push_back(v);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<int>{250, 251, 252, 253, 254, 255}));

  // These ranges are built directly, so 9-4 is not swapped as it would be in parsing. The walk
  // takes them in stored order, without sorting.
  IntRanges<uint16_t> two{{5, 6}, {9, 4}, {1, 1}};
  std::vector<int> order;
  two.Range([&](uint16_t v) {
    order.push_back(v);
    return true;
  });
  EXPECT_EQ(order, (std::vector<int>{5, 6, 1}));  // a reversed range yields nothing

  int calls = 0;
  // The callback returns true for 5 and false for 6. That must end the whole walk, not just the
  // first range, or the 1 would make a third call.
  two.Range([&](uint16_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvel::utils
