/*
 * Checks the set that a DomainTrie builds from its patterns, both as a matcher and as a stream of
 * bytes. Patterns go into a trie, NewDomainSet turns it into the set, and answers are compared
 * with hand-written lists or with the trie itself. WriteBin then passes the set to a sink and
 * ReadDomainSetBin reads it back from a span that it moves forward. Damaged payloads must be
 * refused with a definite error.
 */
#include "korvel/component/trie/domain_set.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "korvel/component/trie/domain_trie.h"

namespace korvel::trie {
namespace {

// The trie is gone on return, so the set has to stand without it.
std::shared_ptr<DomainSet> setOf(std::initializer_list<std::string_view> patterns) {
  DomainTrie<NoValue> t;
  for (auto p : patterns) EXPECT_FALSE(t.Insert(p, {})) << p;
  return t.NewDomainSet();
}

// The sink may be called many times, and the pieces are joined in order. Returning an empty Error
// tells the writer to go on.
std::vector<uint8_t> bin(const DomainSet& s) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(s.WriteBin([&](std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    return Error();
  }));
  return out;
}

// The comma expression drops the result of emplace_back and returns true, which keeps the walk
// going.
std::vector<std::string> listed(const DomainSet& s) {
  std::vector<std::string> out;
  s.Foreach([&](std::string_view n) { return out.emplace_back(n), true; });
  return out;
}

TEST(DomainSet, Membership) {
  struct Case {
    std::vector<std::string_view> patterns;
    std::vector<std::string_view> members, others;
  };
  const std::vector<Case> cases = {
      {{"+.x.y", "*.z.y"}, {"x.y", "a.x.y", "a.b.x.y", "a.z.y", "A.X.Y"}, {"z.y", "a.b.z.y", "ax.y", "y", "x.y."}},
      // The exact path through "b" does not hide the "*".
      {{"*.x.y", "bb.x.y"}, {"b.x.y", "c.x.y", "bb.x.y"}, {"x.y", "a.bb.x.y"}},
      // "c" first follows the stored key of a.b.c and must come back to "*".
      {{"*", "a.b.c"}, {"c", "q", "a.b.c"}, {"b.c", "a.b"}},
      {{"a.*.x.y"}, {"a.q.x.y"}, {"a.x.y", "a.q.r.x.y", "b.q.x.y"}},
      {{".x.y"}, {"a.x.y"}, {"x.y"}},
      {{"+"}, {"a", "a.b.c"}, {}},
      {{"ÄÖ.de"}, {"äö.de", "Äö.DE"}, {"o.de"}},
  };
  for (const auto& c : cases) {
    DomainTrie<NoValue> t;
    for (auto p : c.patterns) ASSERT_FALSE(t.Insert(p, {}));
    auto s = t.NewDomainSet();
    ASSERT_TRUE(s);
    for (auto m : c.members) EXPECT_TRUE(s->Has(m)) << m;
    // Misses are asked through MatchDomain and hits through Has, so both entry points are used.
    for (auto m : c.others) EXPECT_FALSE(s->MatchDomain(m)) << m;
  }
  // A trie without patterns gives a null pointer, not an empty set, so callers have to check.
  EXPECT_EQ(DomainTrie<NoValue>().NewDomainSet(), nullptr);
}

// The set must answer exactly as the trie it was built from, for every valid name.
TEST(DomainSet, AgreesWithTrie) {
  // The fixed seed gives the same names on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  const std::vector<std::string> labels = {"a", "b", "ab", "ba", "c", "d", "cd", "dc"};
  auto name = [&](int n, bool star) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      s += i ? "." : "";
      s += star && rng() % 4 == 0 ? "*" : labels[rng() % labels.size()];
    }
    return s;
  };
  int hits = 0, misses = 0;
  for (int round = 0; round < 20; ++round) {
    DomainTrie<NoValue> t;
    for (int i = 0; i < 15; ++i) {
      std::string p = name(1 + static_cast<int>(rng() % 3), true);
      // A quarter of the patterns get "+.", a quarter "." and half stay as they are.
      switch (rng() % 4) {
        case 0: p = "+." + p; break;
        case 1: p = "." + p; break;
        default: break;
      }
      ASSERT_FALSE(t.Insert(p, {}));
    }
    auto s = t.NewDomainSet();
    ASSERT_TRUE(s);
    for (int i = 0; i < 500; ++i) {
      std::string n = name(1 + static_cast<int>(rng() % 5), false);
      bool want = t.Search(n) != nullptr;
      ASSERT_EQ(s->Has(n), want) << n;
      ++(want ? hits : misses);
    }
    std::set<std::string> fromTrie;
    t.Foreach([&](std::string_view n, const NoValue&) { return fromTrie.emplace(n), true; });
    auto fromSet = listed(*s);
    EXPECT_EQ(std::set<std::string>(fromSet.begin(), fromSet.end()), fromTrie);
  }
  // Keeps the comparison from passing on one-sided answers: of the 10000 queries, more than 1000
  // must hit and more than 1000 miss.
  EXPECT_GT(hits, 1000);
  EXPECT_GT(misses, 1000);
}

TEST(DomainSet, GoldenBinaryForm) {
  auto s = setOf({"a.b"});
  // Version 1, then three counted parts with big-endian counts: leaf words, bitmap words, label
  // bytes. The name is stored backwards as "b.a". From the low bit, 0x6A reads 0 1, 0 1, 0 1, 1: a
  // 0 for each edge and a 1 closing each node, so four nodes in a chain. Leaf word 0x08 has bit 3
  // set, marking the last one.
  const std::vector<uint8_t> want = {
      0x01, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x6A,
      0,    0, 0, 0, 0, 0, 0, 3, 0x62, 0x2E, 0x61};
  EXPECT_EQ(bin(*s), want);

  // The reader takes exactly the payload and leaves what follows.
  auto buf = want;
  buf.push_back(0xEE);
  std::span<const uint8_t> in(buf);
  auto r = ReadDomainSetBin(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(in.size(), 1u);
  EXPECT_TRUE((*r)->Has("a.b"));
  EXPECT_FALSE((*r)->Has("b"));
}

TEST(DomainSet, RoundTrip) {
  auto s = setOf({"+.example.com", "*.cdn.net", "a.*.b.org", "*", "exact.io", ".deep.example.org"});
  auto data = bin(*s);
  std::span<const uint8_t> in(data);
  auto r = ReadDomainSetBin(in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(in.empty());
  EXPECT_EQ(listed(**r), listed(*s));
  for (auto n : {"example.com", "x.example.com", "a.cdn.net", "cdn.net", "a.q.b.org", "localhost", "exact.io",
                 "x.exact.io", "q.deep.example.org", "deep.example.org"}) {
    EXPECT_EQ((*r)->Has(n), s->Has(n)) << n;
  }
}

// Filled from the last byte backwards, so 3 becomes seven zero bytes and 03, and -1 becomes eight
// FF bytes.
std::vector<uint8_t> be64(int64_t v) {
  std::vector<uint8_t> b(8);
  for (int i = 7; i >= 0; --i, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  return b;
}

// The counts are separate from the data they describe, so a case can state a count that does not
// fit.
std::vector<uint8_t> payload(int64_t L, std::vector<uint64_t> leaves, int64_t B, std::vector<uint64_t> bitmap,
                             int64_t N, std::string labels) {
  std::vector<uint8_t> out{1};
  auto add = [&](const std::vector<uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); };
  add(be64(L));
  for (auto w : leaves) add(be64(static_cast<int64_t>(w)));
  add(be64(B));
  for (auto w : bitmap) add(be64(static_cast<int64_t>(w)));
  add(be64(N));
  out.insert(out.end(), labels.begin(), labels.end());
  return out;
}

TEST(DomainSet, ReadRefusesBadPayloads) {
  const auto good = payload(1, {8}, 1, {0x6A}, 3, "b.a");
  {
    // The same two-leaf root with its labels in order is a good set.
    auto two = payload(1, {6}, 1, {0x1C}, 2, "ab");
    std::span<const uint8_t> in(two);
    auto r = ReadDomainSetBin(in);
    ASSERT_TRUE(r) << r.error().Text();
    // 0x1C reads 0 0 1, 1, 1 from the low bit: a root with two edges and two nodes without any.
    // Leaf word 6 marks nodes 1 and 2.
    EXPECT_TRUE((*r)->Has("a") && (*r)->Has("b") && !(*r)->Has("c"));
  }
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::string err;
  };
  // The nth edge leads to node n. In 0x5, read 1, 0 1, the root has no edges and node 1 owns the
  // first edge, which leads back to node 1.
  std::vector<Case> cases = {
      {"version 2", {2}, "version is invalid"},
      {"empty", {}, "EOF"},
      {"zero leaf count", payload(0, {}, 1, {0x6A}, 3, "b.a"), "length is invalid"},
      {"negative bitmap count", payload(1, {8}, -1, {}, 3, "b.a"), "length is invalid"},
      {"zero labels", payload(1, {8}, 1, {0x6A}, 0, ""), "length is invalid"},
      {"count beyond the data", payload(INT64_MAX, {}, 1, {}, 1, ""), "unexpected EOF"},
      {"labels fewer than edges", payload(1, {8}, 1, {0x6A}, 2, "b."), "length is invalid"},
      {"edge back to its own node", payload(1, {0}, 1, {0x5}, 1, "a"), "length is invalid"},
      {"no terminating bit", payload(1, {0}, 1, {0}, 1, "a"), "length is invalid"},
      // Root with the labels "b" and "a" (not ascending), both leading to leaves.
      {"labels out of order", payload(1, {6}, 1, {0x1C}, 2, "ba"), "length is invalid"},
  };
  // Cuts the good payload at each length from 1 up to one byte short. The empty err field means
  // that either kind of EOF will do.
  for (size_t cut = 1; cut < good.size(); ++cut) {
    cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.begin() + static_cast<long>(cut)), ""});
  }
  for (const auto& c : cases) {
    std::span<const uint8_t> in(c.data);
    auto r = ReadDomainSetBin(in);
    ASSERT_FALSE(r) << c.what;
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Text(), c.err) << c.what;
    } else {
      EXPECT_TRUE(r.error().Is(ErrEOF()) || r.error().Is(ErrUnexpectedEOF())) << c.what << ": " << r.error().Text();
    }
  }
}

TEST(DomainSet, WriteStopsAtFirstSinkError) {
  auto s = setOf({"a.b"});
  const Error fail("disk full");
  int calls = 0;
  // The sink fails on its second call. That same error must come back, and a count of 2 shows that
  // nothing was written after it.
  EXPECT_EQ(s->WriteBin([&](std::span<const uint8_t>) { return ++calls == 2 ? fail : Error(); }), fail);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace korvel::trie
