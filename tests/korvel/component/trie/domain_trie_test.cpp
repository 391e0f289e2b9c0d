/*
 * Stores int values under domain patterns and checks which names reach which value. Most tests
 * build a small trie, then look names up through find, which turns a miss into 0 so that hit and
 * miss compare as plain numbers. The listing tests gather what Foreach reports, and the Optimize
 * test replays the same lookups and listing before and after the call, expecting no difference.
 */
#include "korvel/component/trie/domain_trie.h"

#include <gtest/gtest.h>

#include "korvel/common/base/format.h"

#include <random>
#include <set>

namespace korvel::trie {
namespace {

using IntTrie = DomainTrie<int>;

// A miss and a stored 0 look the same here, so the tests store values from 1 up.
int find(const IntTrie& t, std::string_view name) {
  const auto* n = t.Search(name);
  return n ? n->Data() : 0;
}

TEST(DomainTrie, WildcardForms) {
  struct Case {
    std::string pattern;
    std::vector<std::string> match, miss;
  };
  const std::vector<Case> cases = {
      {"x.y", {"x.y", "X.Y"}, {"a.x.y", "y", "ax.y"}},
      {"*.x.y", {"a.x.y"}, {"x.y", "a.b.x.y"}},
      {".x.y", {"a.x.y", "a.b.x.y"}, {"x.y", "ax.y"}},
      {"+.x.y", {"x.y", "a.x.y", "a.b.x.y"}, {"y", "ax.y"}},
      {"a.*.y", {"a.b.y"}, {"a.y", "a.b.c.y", "b.b.y"}},
      {"*", {"a", "localhost"}, {"a.b"}},
      {"+", {"a", "a.b"}, {}},
      {"A.B.C", {"a.b.c", "A.b.C"}, {"b.c"}},
      {"ÄÖ.de", {"äö.de", "ÄÖ.DE"}, {"ao.de"}},
      {"a+.y", {"a+.y"}, {"a.y"}},  // "+" is special only as a whole first label
  };
  for (const auto& c : cases) {
    // A fresh trie for each pattern makes sure that a match or a miss is due to this pattern
    // alone.
    IntTrie t;
    ASSERT_FALSE(t.Insert(c.pattern, 1)) << c.pattern;
    for (const auto& m : c.match) EXPECT_EQ(find(t, m), 1) << c.pattern << " should match " << m;
    for (const auto& m : c.miss) EXPECT_EQ(find(t, m), 0) << c.pattern << " should not match " << m;
  }
}

TEST(DomainTrie, Precedence) {
  IntTrie t;
  ASSERT_FALSE(t.Insert("a.x.y", 1));
  ASSERT_FALSE(t.Insert("*.x.y", 2));
  ASSERT_FALSE(t.Insert("+.x.y", 3));
  EXPECT_EQ(find(t, "a.x.y"), 1);
  // No exact child "b" exists under x.y, so "*" answers with 2; x.y itself and deeper names are
  // left to "+", which gives 3.
  EXPECT_EQ(find(t, "b.x.y"), 2);
  EXPECT_EQ(find(t, "x.y"), 3);
  EXPECT_EQ(find(t, "c.a.x.y"), 3);
  EXPECT_EQ(find(t, "c.b.x.y"), 3);

  // A deeper exact path that fails falls back to "*" and then to the dot wildcard of each level on the way up.
  IntTrie u;
  ASSERT_FALSE(u.Insert("a.b.x.y", 1));
  ASSERT_FALSE(u.Insert("*.*.x.y", 2));
  ASSERT_FALSE(u.Insert(".y", 3));
  EXPECT_EQ(find(u, "a.b.x.y"), 1);
  // The walk goes y, x, then into the exact child "b", which holds only "a". It has to leave that
  // branch again and take "*" for both b and c to reach 2.
  EXPECT_EQ(find(u, "c.b.x.y"), 2);
  EXPECT_EQ(find(u, "b.x.y"), 3);  // path node without a value is never the answer
  EXPECT_EQ(find(u, "d.c.b.x.y"), 3);
}

TEST(DomainTrie, InvalidTextsAreRefused) {
  // Covers empty names, empty labels in the middle or at the end, and blanks at either end, among
  // them a tab and the non-ASCII blank U+3000.
  for (std::string_view bad : {"", ".", "a..b", "a.b.", " a.b", "a.b ", "a.b\u3000", "\ta"}) {
    IntTrie t;
    EXPECT_TRUE(t.Insert(bad, 1).Is(ErrInvalidDomain())) << Quote(bad);
    EXPECT_TRUE(t.IsEmpty());
    EXPECT_FALSE(ValidAndSplitDomain(bad).second);
  }
  // A leading dot survives as an empty first label, and the labels come out in lower case.
  EXPECT_EQ(ValidAndSplitDomain(".A.b").first, (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(ValidAndSplitDomain("*.b").first, (std::vector<std::string>{"*", "b"}));
  EXPECT_EQ(ValidAndSplitDomain("a.*.b").first, (std::vector<std::string>{"a", "*", "b"}));

  IntTrie t;
  ASSERT_FALSE(t.Insert("+.x.y", 1));
  EXPECT_EQ(find(t, "a.x.y."), 0);   // trailing dot
  EXPECT_EQ(find(t, " a.x.y"), 0);   // surrounding blank
  EXPECT_EQ(find(t, ".a.x.y"), 0);   // leading dot, although ".x.y" covers the rest
  EXPECT_EQ(find(t, "a..x.y"), 0);
}

TEST(DomainTrie, LaterInsertReplacesValue) {
  IntTrie t;
  EXPECT_TRUE(t.IsEmpty());
  ASSERT_FALSE(t.Insert("x.y", 1));
  EXPECT_FALSE(t.IsEmpty());
  ASSERT_FALSE(t.Insert("x.y", 2));
  EXPECT_EQ(find(t, "x.y"), 2);

  IntTrie u;
  ASSERT_FALSE(u.Insert("+.x.y", 1));
  // "+.x.y" already gave x.y a value; the later plain pattern replaces that one and leaves the
  // value for the names below it.
  ASSERT_FALSE(u.Insert("x.y", 2));
  EXPECT_EQ(find(u, "x.y"), 2);
  EXPECT_EQ(find(u, "a.x.y"), 1);
}

// A multiset keeps repeats, so a name listed twice would make the comparison fail.
std::multiset<std::string> names(const IntTrie& t) {
  std::multiset<std::string> out;
  t.Foreach([&](std::string_view n, const int&) {
    out.emplace(n);
    return true;
  });
  return out;
}

TEST(DomainTrie, ForeachNames) {
  IntTrie t;
  for (auto p : {".a.b", "+.x.y", "c.d", "*.e.d", "b", "+"}) ASSERT_FALSE(t.Insert(p, 1));
  // Six patterns give seven names: ".a.b" is listed in its "+" form, and "+.x.y" is listed once
  // for x.y itself and once for what lies below it.
  EXPECT_EQ(names(t), (std::multiset<std::string>{"+.a.b", "x.y", "+.x.y", "c.d", "*.e.d", "b", "+"}));

  int calls = 0;
  // Returning false ends the walk, so the callback runs once although seven names are stored.
  t.Foreach([&](std::string_view, const int&) { return ++calls, false; });
  EXPECT_EQ(calls, 1);
}

TEST(DomainTrie, OptimizeKeepsAnswers) {
  // The fixed seed gives the same patterns and queries on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  const std::vector<std::string> labels = {"a", "b", "c", "*", "com", "net"};
  auto name = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "." : "") + labels[rng() % labels.size()];
    return s;
  };
  IntTrie t;
  for (int i = 0; i < 300; ++i) {
    std::string p = name(1 + static_cast<int>(rng() % 4));
    if (rng() % 4 == 0) p = "+." + p;
    // Both prefixes can apply at once, giving texts such as ".+.a", which Insert must accept too.
    if (rng() % 5 == 0) p = "." + p;
    ASSERT_FALSE(t.Insert(p, i + 1));
  }
  std::vector<std::pair<std::string, int>> before;
  for (int i = 0; i < 2000; ++i) {
    std::string n = name(1 + static_cast<int>(rng() % 5));
    before.emplace_back(n, find(t, n));
  }
  auto listed = names(t);
  t.Optimize();
  for (auto& [n, v] : before) EXPECT_EQ(find(t, n), v) << n;
  EXPECT_EQ(names(t), listed);
}

// With 200002 labels, code that recursed once per label would need as many stack frames;
// insertion, lookup, listing, Optimize and destruction all have to cope with that depth.
TEST(DomainTrie, VeryDeepNames) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "a.";
  deep += "x.y";
  IntTrie t;
  ASSERT_FALSE(t.Insert("+.x.y", 1));
  ASSERT_FALSE(t.Insert(deep, 2));
  EXPECT_EQ(find(t, deep), 2);
  EXPECT_EQ(find(t, "b." + deep), 1);
  size_t longest = 0;
  t.Foreach([&](std::string_view n, const int&) { return longest = std::max(longest, n.size()), true; });
  EXPECT_EQ(longest, deep.size());
  t.Optimize();
}

}  // namespace
}  // namespace korvel::trie
