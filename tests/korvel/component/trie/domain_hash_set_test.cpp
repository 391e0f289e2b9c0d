#include "korvel/component/trie/domain_hash_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "korvel/component/trie/domain_text.h"
#include "korvel/component/trie/domain_trie.h"

namespace korvel::trie {
namespace {

std::vector<std::string> namesOf(const DomainTrie<NoValue>& t) {
  std::vector<std::string> out;
  t.Foreach([&](std::string_view n, const NoValue&) { return out.emplace_back(n), true; });
  return out;
}

// The name in a heap block of its own size: a read past either end (a lower-case name is read in place) is
// one the address sanitizer sees.
bool hasInPlace(const DomainHashSet& s, std::string_view name) {
  auto block = std::make_unique<char[]>(name.size());
  std::copy(name.begin(), name.end(), block.get());
  return s.Has(std::string_view(block.get(), name.size()));
}

TEST(DomainHashSet, Membership) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::vector<std::string_view> members, others;
  };
  const std::vector<Case> cases = {
      {{"+.x.y", "*.z.y"}, {"x.y", "a.x.y", "a.b.x.y", "a.z.y", "A.X.Y", "..x.y"}, {"z.y", "a.b.z.y", "ax.y", "y", "x.y.", ".x.y", ""}},
      {{"x.y"}, {"x.y", "X.y"}, {"a.x.y", "y", "x", "x.y.", ".x.y"}},
      {{".x.y"}, {"a.x.y"}, {"x.y", ".x.y"}},
      {{"+"}, {"a", "a.b.c", "."}, {""}},
      {{"ÄÖ.de", "+.bücher.example"}, {"äö.de", "Äö.DE", "BÜCHER.example", "a.Bücher.Example"}, {"o.de", "bucher.example"}},
      // Lower-case ASCII names are read in place, any other is lowered first: the letters' neighbours stay as
      // they are, an upper-case letter before the part that can match changes nothing.
      {{"+.example.com", "full-name.org"},
       {"www.example.com", "WWW.EXAMPLE.COM", "www.exAmple.coM", "@[`{.example.com", "QQQQQQQQQQQQQQQQQQQQ.example.com",
        "FULL-NAME.ORG"},
       {"www.exa@ple.com", "www.exampl[.com", "www.example.co`", "example.co{", "a.full-name.org", "ull-name.org"}},
      // Each stored name answers on its own: a longer neighbour at the same place hides nothing.
      {{"+.b.com", "!.b.com"}, {"x!.b.com", "!.b.com"}, {"b!.com"}},
      {{"+.b.com", "*.b.com"}, {"x*.b.com", "q.b.com"}, {"b*.com"}},
      // Bytes compare as bytes: broken UTF-8 that reads as the stored name backwards is another name.
      {{"xé.com"}, {"XÉ.com"}, {"x\xA9\xC3.com"}},
  };
  for (const auto& c : cases) {
    DomainTrie<NoValue> t;
    for (auto p : c.patterns) ASSERT_FALSE(t.Insert(p, {})) << p;
    auto s = t.NewDomainHashSet();
    ASSERT_TRUE(s);
    for (auto m : c.members) EXPECT_TRUE(hasInPlace(*s, m)) << m;
    for (auto m : c.others) EXPECT_FALSE(hasInPlace(*s, m)) << m;
  }
  EXPECT_EQ(DomainTrie<NoValue>().NewDomainHashSet(), nullptr);
  EXPECT_EQ(DomainHashSet::Build({}), nullptr);
}

TEST(DomainHashSet, NameAndNamesBelowShareASlot) {
  DomainTrie<NoValue> t;
  const std::string longName(300, 'e');
  for (std::string_view p : {std::string_view("+.a.com"), std::string_view("b.com"), std::string_view("+.c.com"),
                             std::string_view("c.com"), std::string_view("*.d.com"), std::string_view(longName)})
    ASSERT_FALSE(t.Insert(p, {})) << p;
  auto s = t.NewDomainHashSet();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TableNames(), 3u);  // a.com, b.com, c.com
  EXPECT_EQ(s->OtherNames(), 2u);  // the "*" and the over-long name
  EXPECT_TRUE(s->Has(std::string(300, 'E')));
  EXPECT_TRUE(s->Has("x.d.com"));
  EXPECT_FALSE(s->Has("d.com"));
}

// A pattern's names without the trie are the trie's names: each alone (an invalid one refused by both), and a
// list with repeats, case variants and overlaps builds the same set.
TEST(DomainHashSet, PatternNamesAreTheTriesNames) {
  const std::string longName = std::string(300, 'q') + ".com";
  // Plain, upper case, the "+." and "." forms, the match-all, "*" labels, a "+" inside a label, Unicode, and
  // longer than the table holds.
  std::vector<std::string> patterns = {"x.y",    "X.Y",          "+.x.y", "+.X.y", ".x.y",  "+",     "+.+",
                                       "*.x.y",  "+.*.x",        "a.*.b", "+x.y",  "ÄÖ.de", "äö.DE", "+.bücher.example",
                                       longName, "+." + longName};
  // Refused: empty, a trailing or doubled dot, white space at an end.
  for (const char* bad : {"", "x.", "a..b", " x.y", "+.", "+..x", ".", "x.y\xc2\xa0"}) patterns.emplace_back(bad);
  for (const auto& p : patterns) {
    DomainTrie<NoValue> t;
    std::vector<std::string> got;
    const bool ok = AppendPatternNames(p, got);
    EXPECT_EQ(ok, !t.Insert(p, {})) << p;
    auto want = namesOf(t);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << p;
  }
  DomainTrie<NoValue> t;
  std::vector<std::string> names;
  for (const auto& p : patterns)
    if (!t.Insert(p, {})) ASSERT_TRUE(AppendPatternNames(p, names)) << p;
  auto fromTrie = t.NewDomainHashSet();
  auto fromNames = DomainHashSet::Build(names);
  ASSERT_TRUE(fromTrie && fromNames);
  EXPECT_EQ(fromNames->TableNames(), fromTrie->TableNames());
  EXPECT_EQ(fromNames->OtherNames(), fromTrie->OtherNames());
  for (const auto& p : patterns)
    for (const std::string& n : {p, "a." + p, "a.b." + p, p.substr(std::min<size_t>(2, p.size()))})
      EXPECT_EQ(fromNames->Has(n), fromTrie->Has(n)) << n;
}

// Random lists and names: the table answers as the succinct set over the same names. Names keep to bytes a host
// name can hold; the succinct set's walk differs on "*" and the bytes below it in names (see Membership).
TEST(DomainHashSet, AgreesWithDomainSet) {
  std::mt19937 rng(53);
  const std::vector<std::string> labels = {"a",  "b",   "ab",  "ba",  "com",   "net", "x-1", "_s", "0",
                                           "Ab", "COM", "bücher", "BÜCHER", "例え", "xn--bcher-kva", "ÄÖ",
                                           "@[Z", "`{", "abcdefgh", "ABCDEFGHIJ"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto name = [&](size_t n, bool star) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      s += i ? "." : "";
      s += star && pick(8) == 0 ? "*" : labels[pick(labels.size())];
    }
    return s;
  };
  int hits = 0, misses = 0;
  for (int round = 0; round < 40; ++round) {
    DomainTrie<NoValue> t;
    std::vector<std::string> bases;
    const size_t size = round % 4 == 0 ? 1 + pick(3) : 1 + pick(round < 20 ? 40 : 2000);
    for (size_t i = 0; i < size; ++i) {
      std::string p = name(1 + pick(3), true);
      if (pick(100) == 0) p = std::string(250 + pick(20), 'q') + "." + p;
      bases.push_back(p);
      switch (pick(5)) {
        case 0: p = "+." + p; break;
        case 1: p = "." + p; break;
        default: break;
      }
      if (pick(200) == 0) p = "+";
      ASSERT_FALSE(t.Insert(p, {})) << p;
    }
    auto set = DomainSet::Build(namesOf(t));
    auto hashed = DomainHashSet::Build(namesOf(t));
    ASSERT_TRUE(set);
    ASSERT_TRUE(hashed);
    std::vector<std::string> queries = {"", ".", "..", std::string(300, 'q') + ".a.com",
                                        std::string(250, 'q') + ".a.com", std::string(251, 'q') + ".a.com"};
    for (int i = 0; i < 600; ++i) {
      std::string q;
      switch (pick(6)) {
        case 0: q = name(pick(6), false); break;
        case 1: q = name(1 + pick(2), false) + "." + bases[pick(bases.size())]; break;
        case 2: q = bases[pick(bases.size())]; break;
        case 3: q = name(1 + pick(3), false) + (pick(2) ? "." : ".."); break;
        case 4: q = "." + bases[pick(bases.size())]; break;
        default: q = name(1 + pick(2), false) + ".." + bases[pick(bases.size())]; break;
      }
      if (q.find('*') != std::string::npos) continue;
      queries.push_back(std::move(q));
    }
    for (const auto& q : queries) {
      const bool want = set->Has(q);
      ASSERT_EQ(hasInPlace(*hashed, q), want) << "query " << q << " round " << round;
      ++(want ? hits : misses);
    }
  }
  EXPECT_GT(hits, 3000);
  EXPECT_GT(misses, 3000);
}

// Names with any bytes (controls, "*", "!", broken UTF-8) against a plain reading of the stored names: the name
// itself, or a name that ends in "." and the stored one with something before.
TEST(DomainHashSet, AgreesWithPlainReadingOnAnyBytes) {
  std::mt19937 rng(7);
  const std::vector<std::string> labels = {"a", "b", "ab", "!", "a(b", "\x01", "\xC3", "\xA9\xC3", "é", "É", "Z"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto name = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (i ? "." : "") + labels[pick(labels.size())];
    return s;
  };
  int hits = 0;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> names;
    for (size_t i = 0, n = 1 + pick(50); i < n; ++i)
      names.push_back((pick(2) ? "+." : "") + ToLower(name(1 + pick(3))));
    auto hashed = DomainHashSet::Build(names);
    ASSERT_TRUE(hashed);
    for (int i = 0; i < 400; ++i) {
      std::string q = name(pick(5));
      if (pick(3) == 0) {
        std::string_view n = names[pick(names.size())];
        if (n.starts_with("+.")) n.remove_prefix(2);
        q += ".";
        q += n;
      }
      const std::string low = ToLower(q);
      bool want = false;
      for (const auto& n : names) {
        std::string_view base = n;
        if (base.starts_with("+.")) {
          base.remove_prefix(2);
          want |= low.size() > base.size() + 1 && low.ends_with(base) && low[low.size() - base.size() - 1] == '.';
        } else {
          want |= low == base;
        }
      }
      ASSERT_EQ(hasInPlace(*hashed, q), want) << "query " << q;
      hits += want;
    }
  }
  EXPECT_GT(hits, 300);
}

}  // namespace
}  // namespace korvel::trie
