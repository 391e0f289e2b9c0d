/*
 * Checks the single-pattern matchers, the hash-table matcher group and the keyword automaton, each
 * with names that must hit and names that must miss. Fixed cases pin down the matching rules and
 * table sizes; seeded random names then compare results with a known key set or a plain substring
 * search. The group and the automaton take their patterns first, then one Build, then the lookups.
 * The group answers with a list, here {1} on a hit and empty otherwise.
 */
#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

#include "korvel/component/geodata/strmatcher/ac_automaton.h"
#include "korvel/component/geodata/strmatcher/matchers.h"
#include "korvel/component/geodata/strmatcher/mph_matcher_group.h"

namespace korvel::strmatcher {
namespace {

// Single matchers take letter case as it stands. A domain pattern matches the name itself or a
// suffix that begins after a dot, so "a.b.example.com" hits and "xexample.com" does not. An
// expression may hit anywhere unless it anchors itself; \b keeps "acdn7.net" out because no word
// boundary lies between "a" and "c".
TEST(Matcher, Kinds) {
  struct Case {
    Type type;
    std::string pattern, text;
    std::vector<std::string> match, miss;
  };
  const std::vector<Case> cases = {
      {Type::Full, "example.com", "full:example.com", {"example.com"}, {"a.example.com", "Example.com"}},
      {Type::Keyword, "ads", "keyword:ads", {"ads", "myads.net", "x.adsy"}, {"ad.s", "ADS"}},
      {Type::Domain, "example.com", "domain:example.com", {"example.com", "a.b.example.com"},
       {"xexample.com", "example.com.cn", "EXAMPLE.com"}},
      {Type::Regex, "^ad[0-9]+\\.", "regexp:^ad[0-9]+\\.", {"ad12.example.com"}, {"xad12.example", "ad.x"}},
      {Type::Regex, "\\bcdn\\d", "regexp:\\bcdn\\d", {"a.cdn7.net"}, {"acdn7.net"}},
  };
  for (const auto& c : cases) {
    auto m = New(c.type, c.pattern);
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->String(), c.text);
    for (const auto& s : c.match) EXPECT_TRUE((*m)->Match(s)) << c.text << " / " << s;
    for (const auto& s : c.miss) EXPECT_FALSE((*m)->Match(s)) << c.text << " / " << s;
  }
  auto bad = New(Type::Regex, "a(b");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("missing )"), std::string::npos) << bad.error().Text();
  EXPECT_EQ(New(static_cast<Type>(4), "x").error().Text(), "Unknown type");
}

TEST(MphMatcherGroup, PatternKinds) {
  MphMatcherGroup g;
  // Domain, full and keyword patterns are lower-cased when added, so this one finds "example.com"
  // and "ADS" finds "myads.org". Expressions are kept as written.
  ASSERT_EQ(g.AddPattern("Example.COM", Type::Domain).value(), 1u);
  ASSERT_TRUE(g.AddPattern("only.net", Type::Full));
  ASSERT_TRUE(g.AddPattern("ADS", Type::Keyword));
  ASSERT_TRUE(g.AddPattern("^tracker[0-9]+\\.", Type::Regex));
  ASSERT_TRUE(g.AddPattern("^UPPER", Type::Regex));
  ASSERT_FALSE(g.AddPattern("(", Type::Regex));  // refused, the group goes on without it
  EXPECT_EQ(g.AddPattern("x", static_cast<Type>(9)).error().Text(), "Unknown type");
  g.Build();

  const std::vector<uint32_t> hit{1}, none{};
  struct Case {
    std::string name;
    bool match;
  };
  for (const auto& [name, match] : std::vector<Case>{
           {"example.com", true},
           {"a.b.example.com", true},
           {"xexample.com", false},
           {"only.net", true},
           {"a.only.net", false},
           {"myads.org", true},
           {"x/ds.org", true},  // "/" falls into the class of "a"
           {"tracker12.io", true},
           {"upper.io", false},  // names come lower-cased, the expression wants upper case
           {"plain.org", false},
           {"empty___", false},
       }) {
    EXPECT_EQ(g.Match(name), match ? hit : none) << name;
  }

  MphMatcherGroup k;
  ASSERT_TRUE(k.AddPattern("ads", Type::Keyword));
  k.Build();
  EXPECT_EQ(k.Match("empty___"), hit);  // the placeholder key of a group without full or domain patterns
  EXPECT_EQ(k.Match("nothing"), none);
}

// The sizes follow the number of distinct keys after lower-casing. In the third case "A" folds
// into "a", so five patterns leave four keys. In the last, four full and two domain patterns make
// 4 + 2 * 2 = 8 keys, which need 4 and 16 slots.
TEST(MphMatcherGroup, TableSizes) {
  struct Case {
    std::vector<std::pair<std::string, Type>> patterns;
    size_t level0, level1;
  };
  const std::vector<Case> cases = {
      {{}, 1, 1},
      {{{"a", Type::Domain}, {"b", Type::Domain}}, 1, 8},  // a domain pattern is two keys
      {{{"a", Type::Full}, {"b", Type::Full}, {"c", Type::Full}, {"d", Type::Full}, {"A", Type::Full}}, 1, 8},
      {{{"1", Type::Full}, {"2", Type::Full}, {"3", Type::Full}, {"4", Type::Full}, {"5", Type::Domain},
        {"6", Type::Domain}},
       4,
       16},
  };
  for (const auto& c : cases) {
    MphMatcherGroup g;
    for (const auto& [p, t] : c.patterns) ASSERT_TRUE(g.AddPattern(p, t));
    g.Build();
    EXPECT_EQ(g.Level0Size(), c.level0);
    EXPECT_EQ(g.Level1Size(), c.level1);
  }
}

// Gives one to three labels of 1 to 12 characters, joined by dots. All letters are lower case, so
// the group's own lower-casing cannot merge two different keys.
std::string randomName(std::mt19937& rng) {
  static const std::string chars = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string s;
  int labels = 1 + static_cast<int>(rng() % 3);
  for (int l = 0; l < labels; ++l) {
    if (l) s += '.';
    int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) s += chars[rng() % chars.size()];
  }
  return s;
}

TEST(MphMatcherGroup, FindsEveryKeyAndNoOther) {
  std::mt19937 rng(3);
  std::unordered_set<std::string> keys;
  while (keys.size() < 100000) keys.insert(randomName(rng) + ".com");
  MphMatcherGroup g;
  for (const auto& k : keys) ASSERT_TRUE(g.AddPattern(k, Type::Full));
  g.Build();
  for (const auto& k : keys) ASSERT_EQ(g.Match(k).size(), 1u) << k;
  int others = 0;
  while (others < 100000) {
    std::string n = randomName(rng) + (rng() % 2 ? ".com" : ".net");
    // A random name can be one of the keys by chance, and a hit would then be right. Such names
    // are skipped and not counted.
    if (keys.contains(n)) continue;
    ASSERT_TRUE(g.Match(n).empty()) << n;
    ++others;
  }
}

// Keys crafted into one first-level bucket cannot be placed by any seed; Build must still end and answer right.
TEST(MphMatcherGroup, CraftedBucketStillAnswers) {
  std::mt19937 rng(9);
  std::unordered_set<std::string> keys;
  while (keys.size() < 64) {
    std::string k = randomName(rng);
    // Keeps names whose hash has its low five bits clear. About one in 32 passes, so 64 keys take
    // some 2000 draws.
    if ((RollingHash(k) & 31) == 0) keys.insert(k);
  }
  MphMatcherGroup g;
  for (const auto& k : keys) g.AddFullOrDomainPattern(k, Type::Full);
  g.Build();
  for (const auto& k : keys) EXPECT_EQ(g.Match(k).size(), 1u) << k;
  for (int i = 0; i < 2000; ++i) {
    std::string n = randomName(rng);
    if (!keys.contains(n)) {
      EXPECT_TRUE(g.Match(n).empty()) << n;
    }
  }
}

TEST(ACAutomaton, AgreesWithNaiveScan) {
  std::mt19937 rng(17);
  const std::string alphabet = "abcAB.-1/";
  auto word = [&](int maxLen) {
    std::string s;
    int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxLen));
    for (int i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  // The automaton sees character classes, not bytes. The reference search must do the same, or
  // characters that share a class would show up as false differences.
  auto classes = [](std::string_view s) {
    std::vector<int> v;
    for (char c : s) v.push_back(ACAutomaton::CharClass(static_cast<uint8_t>(c)));
    return v;
  };
  int hits = 0, misses = 0;
  for (int round = 0; round < 200; ++round) {
    ACAutomaton ac;
    std::vector<std::vector<int>> kws;
    int n = 1 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      std::string k = word(5);
      ac.Add(k);
      kws.push_back(classes(k));
    }
    ac.Build();
    for (int i = 0; i < 200; ++i) {
      std::string name = word(16);
      auto nc = classes(name);
      bool want = std::any_of(kws.begin(), kws.end(), [&](const std::vector<int>& k) {
        return std::search(nc.begin(), nc.end(), k.begin(), k.end()) != nc.end();
      });
      ASSERT_EQ(ac.Match(name), want) << name;
      ++(want ? hits : misses);
    }
  }
  // Out of 40000 names both outcomes must be frequent, or the agreement would prove little.
  EXPECT_GT(hits, 5000);
  EXPECT_GT(misses, 5000);

  // A keyword inside a longer one on the same path is still found.
  ACAutomaton ac;
  // On "xabcx" the path of "abcd" breaks off after "abc". The hit has to come from noticing that
  // "bc" also ends there.
  ac.Add("abcd");
  ac.Add("bc");
  ac.Build();
  EXPECT_TRUE(ac.Match("xabcx"));
  EXPECT_FALSE(ac.Match("\xff\x80"));

  // Bytes outside the alphabet count as "a", in keywords and in names alike.
  ACAutomaton high;
  high.Add("\xfe.");
  high.Build();
  EXPECT_TRUE(high.Match("x.a.y"));
  EXPECT_TRUE(high.Match("\x80."));
  EXPECT_FALSE(high.Match("b.c"));
}

}  // namespace
}  // namespace korvel::strmatcher
