/*
 * Exercises an insertion-ordered map through its own calls and through its YAML and JSON forms.
 * Entries are reached by key or by walking linked pairs from the oldest to the newest, and the
 * tests compare that walk after inserts, moves and decoding. The text forms must keep the same
 * order in both directions, so a decoded document is written out again and compared as text.
 */
#include "korvel/common/orderedmap/orderedmap.h"

#include <gtest/gtest.h>

#include "korvel/common/orderedmap/codec.h"
#include "korvel/common/structure/json.h"
#include "korvel/common/structure/yaml.h"

namespace korvel::orderedmap {
namespace {

using structure::Value;
using Policy = OrderedMap<std::string, Value>;

template <class K, class V>
std::vector<K> keys(const OrderedMap<K, V>& m) {
  std::vector<K> out;
  for (auto p = m.Oldest(); p; p = p->Next()) out.push_back(p->Key);
  return out;
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
  // The map starts as b=1, a=2. Setting b again returns the old 1 with true and leaves b in first
  // place.
  auto m = OrderedMap<std::string, int>::New(InitialData<std::string, int>{{{"b", 1}, {"a", 2}}}, Capacity{4});
  auto [old, present] = m.Set("b", 3);
  EXPECT_TRUE(present);
  EXPECT_EQ(old, 1);
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.Value("b"), 3);
  EXPECT_EQ(m.Newest()->Prev()->Key, "b");

  // The pair is fetched before the delete and read after it, so a removed pair must stay readable
  // and have no neighbours.
  auto c = m.GetPair("a");
  EXPECT_EQ(m.Delete("a"), std::make_pair(2, true));
  EXPECT_EQ(m.Delete("a"), std::make_pair(0, false));
  EXPECT_EQ(c->Next(), nullptr);
  EXPECT_EQ(c->Prev(), nullptr);
}

TEST(OrderedMap, Moves) {
  auto m = OrderedMap<std::string, int>::New();
  for (const char* k : {"a", "b", "c", "d"}) m.Set(k, 0);
  EXPECT_TRUE(m.MoveToBack("a"));
  EXPECT_TRUE(m.MoveToFront("d"));
  // From a b c d, moving a to the back gives b c d a, then d to the front gives d b c a.
  EXPECT_EQ(keys(m), (std::vector<std::string>{"d", "b", "c", "a"}));
  // The first key is the one that moves and the second is the mark: d b c a becomes d a b c, then
  // a b c d. Moving c before itself succeeds and changes nothing.
  EXPECT_TRUE(m.MoveBefore("a", "b"));
  EXPECT_TRUE(m.MoveAfter("d", "c"));
  EXPECT_TRUE(m.MoveBefore("c", "c"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "c", "d"}));

  EXPECT_EQ(m.GetAndMoveToBack("x").error().Text(), "missing key: x");
  // With both keys missing, the moved key is the one reported. A failed move leaves the order as
  // it was.
  EXPECT_EQ(m.MoveAfter("x", "y").error().MissingKey, "x");
  EXPECT_EQ(m.MoveAfter("a", "y").error().MissingKey, "y");
  EXPECT_EQ(keys(m), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto ints = OrderedMap<int, int>::New();
  EXPECT_EQ(ints.GetAndMoveToFront(7).error().Text(), "missing key: 7");
}

TEST(OrderedMap, YamlFormKeepsDocumentOrder) {
  Policy m;
  // The repeated '+.lan' keeps its first place and takes the later value, y.
  auto err = UnmarshalYAML(m, YAML::Load("{'+.lan': 10.0.0.1, 'geosite:cn': [a, b], example.com: x, '+.lan': y}"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(keys(m), (std::vector<std::string>{"+.lan", "geosite:cn", "example.com"}));
  EXPECT_EQ(m.Value("+.lan").AsString(), "y");
  EXPECT_EQ(m.Value("geosite:cn").AsList().size(), 2u);

  YAML::Emitter out;
  out << YAML::Flow << MarshalYAML(m);
  EXPECT_EQ(std::string(out.c_str()), "{+.lan: y, geosite:cn: [a, b], example.com: x}");

  Policy s;
  EXPECT_EQ(UnmarshalYAML(s, YAML::Load("scalar")).Text(), "pipeline must contain YAML mapping, has 8");
  EXPECT_EQ(UnmarshalYAML(s, YAML::Load("[a]")).Text(), "pipeline must contain YAML mapping, has 2");
}

TEST(OrderedMap, JsonForm) {
  // A map that was never filled writes null, while one decoded from {} writes {}, so the two empty
  // states must stay distinct.
  Policy never;
  EXPECT_EQ(MarshalJSON(never), "null");
  EXPECT_EQ(never.Len(), 0u);

  Policy m;
  ASSERT_FALSE(UnmarshalJSON(m, R"({"b":1,"a":"<x>&","b":[true,null]})"));
  EXPECT_EQ(keys(m), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(MarshalJSON(m), R"({"b":[true,null],"a":"\u003cx\u003e\u0026"})");

  Policy e;
  ASSERT_FALSE(UnmarshalJSON(e, "{}"));
  EXPECT_EQ(MarshalJSON(e), "{}");
  EXPECT_EQ(UnmarshalJSON(e, "[1]").Text(), "expect JSON object open with '{'");
  EXPECT_TRUE(UnmarshalJSON(e, "{\"a\":"));
}

}  // namespace
}  // namespace korvel::orderedmap
