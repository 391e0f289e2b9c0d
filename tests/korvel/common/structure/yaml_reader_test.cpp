/*
 * Holds two YAML readers to the same answers, taking yaml-cpp as the authority. For a text,
 * reference() gives the expected value or message, and same() walks two trees side by side. The
 * first test runs one table through ReadYAMLLinear and ParseYAML, with a flag saying whether the
 * linear reader takes the form. The second covers the ParseYAML overload that moves a root list of
 * texts out of the tree into a TextList. The last exercises TextList alone, for growth and for
 * copies.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "korvel/common/structure/yaml.h"

namespace korvel::structure {
namespace {

// What yaml-cpp and FromYAML make of a text: the value, or the message.
Result<Value> reference(const std::string& text) {
  try {
    // Loading and conversion share the try block, so a YAML exception from either becomes an error
    // whose text the tests can compare.
    return FromYAML(YAML::Load(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}

// Equality that tells the kinds apart and holds for NaN.
bool same(const Value& a, const Value& b) {
  // The kind is settled first, so an integer 1 and a text "1" differ, and the accessors below are
  // called on two values of the same kind.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float:
      // NaN is unequal even to itself, so without the isnan pair a row such as "h: .nan" would
      // fail although both readers agree.
      return (std::isnan(a.AsFloat()) && std::isnan(b.AsFloat())) || a.AsFloat() == b.AsFloat();
    case Value::Kind::List: {
      // The sizes must match before the loop, because the index is bounded by a's size but also
      // used on b.
      if (a.AsList().size() != b.AsList().size()) return false;
      for (size_t i = 0; i < a.AsList().size(); ++i)
        if (!same(a.AsList()[i], b.AsList()[i])) return false;
      return true;
    }
    case Value::Kind::Map: {
      if (a.AsMap().size() != b.AsMap().size()) return false;
      // Entries are compared by position, so {a: 1, b: 2} and {b: 2, a: 1} count as different.
      // This is what lets the repeated-key rows check the place of a key as well as its value.
      for (size_t i = 0; i < a.AsMap().size(); ++i)
        if (!same(a.AsMap()[i].key, b.AsMap()[i].key) || !same(a.AsMap()[i].value, b.AsMap()[i].value))
          return false;
      return true;
    }
    default: return a == b;
  }
}

struct readerCase {
  const char* name;
  // An owned string rather than a literal, since some rows build their text with a lambda or by
  // repeating a character.
  std::string text;
  bool linear;  // the linear reader reads it (else it leaves it to yaml-cpp)
};

// Both readers give the same value for the forms configurations are written in; the linear reader leaves
// everything else to yaml-cpp, so ParseYAML answers as yaml-cpp does, messages included.
TEST(YamlReaders, AgreeOnEveryDocument) {
  const readerCase cases[] = {
      {"empty", "", true},
      {"comments only", "# a\n   # b\n\n", true},
      {"document marker", "# head\n---\na: 1\n", true},
      {"marker with comment", "--- # c\na: 1\n", true},
      {"plain scalar document", "just text\n", true},
      {"scalars resolved", "a: 1\nb: -0x1F\nc: 0o17\nd: 1_000\ne: 1.5e3\nf: .inf\ng: -.Inf\nh: .nan\ni: true\n"
                           "j: False\nk: ~\nl: null\nm:\nn: 18446744073709551615\no: 18446744073709551616\n"
                           "p: -9223372036854775808\nq: 0b101\nr: +12\ns: 1.\nt: .5\nu: 12abc\nv: yes\n", true},
      {"quoted stay texts", "a: '1'\nb: \"true\"\nc: ''\nd: \"\"\ne: 'it''s'\nf: '#x'\n", true},
      {"double-quoted escapes", "a: \"\\x41\\u00e9\\U0001F600\\t\\n\\0\\\\\\\"\\/\\ \\e\\a\\b\\v\\f\\r\"\n", true},
      {"keys of every scalar kind", "1: a\n2.5: b\ntrue: c\n~: d\n\"q\": e\n'r s': f\n-1: g\n", true},
      {"repeated keys keep the first place", "a: 1\nb: 2\na: 3\n", true},
      {"many repeated keys", [] {
         std::string d;
         // The 40 lines use only 23 names: i = 0 to 22 introduce k0 to k22, and i = 23 to 39
         // repeat k0 to k16, giving 17 repeats.
         for (int i = 0; i < 40; ++i) d += "k" + std::to_string(i % 23) + ": " + std::to_string(i) + "\n";
         return d;
       }(),
       true},
      {"spaces before the colon and comments", "a : 1\nb   : x   # c\nc: x#y\nd: http://h/p?q=1#f\ne: a b  c\n",
       true},
      {"colons inside plain texts", "a: b:c\nb: ::1\nc: 'x: y'\nd: [http://h:1/p, a:b]\n", true},
      {"nested block mappings", "a:\n  b:\n    c: 1\n  d: 2\ne: 3\n", true},
      {"indented root", "  a: 1\n  b:\n    - x\n", true},
      {"block sequences", "- a\n- - b\n  - c\n- d: 1\n  e: 2\n-\n  f: 3\n- \n-   g: 4\n    h: 5\n", true},
      {"indentless sequence values", "a:\n- x\n- y: 1\n  z: 2\nb:\n  - w\nc:\n- - v\n", true},
      {"sequence under a key in a sequence", "- a:\n  - x\n  b: 1\n- c\n", true},
      {"null mapping values", "a:\nb:\n   # nothing\nc: 1\n", true},
      {"null entries", "-\n- \n-   # c\n- x\n", true},
      {"comment lines at any column", "a:\n# c\n  b: 1\n      # d\n  c: 2\n", true},
      {"blank lines after a plain value", "a: b\n\n\nc: d\n", true},
      {"flow collections", "a: [x, y, 3]\nb: {c: d, e: [1, {f: g}]}\nc: []\nd: {}\ne: [ 'q' , \"r\" ]\n", true},
      {"flow over lines", "a: [1,\n  2,\n3]\nb: {x: 1,\n y: 2}\nc: [a # c\n  , b\n]\n", true},
      {"flow entry then a blank line", "a: [x\n\n  , y]\n", true},
      {"json", "{\"a\": 1, \"b\": [true, null, \"x\", -2.5e-3], \"c\": {\"d\":{}}, \"e\":\"f\"}\n", true},
      {"literal block scalars",
       "a: |\n  one\n    two\n\n  three\nb: |-\n  strip\n\nc: |+\n  keep\n\nd: 1\ne: | # c\n  x\n", true},
      {"literal at the end without a break", "a: |\n  x\n  y", true},
      {"literal with leading and trailing empty lines", "a: |\n\n  x\n  \n   \n\nb: 2\n", true},
      {"literal in sequences", "- |\n  a\n- b: |\n    c\n  d: 1\n- - |\n    e\n", true},
      {"literal ended by a comment line", "a: |\n  x\n# c\nb: 1\n", true},
      {"literal document", "|\n x\n", true},
      {"utf-8 texts", "name: \"\xe9\xa6\x99\xe6\xb8\xaf 01\"\nemoji: \xf0\x9f\x87\xad\xf0\x9f\x87\xb0-a\n", true},
      {"a config's shape",
       "mixed-port: 7890\nproxies:\n  - {name: n1, type: socks5, server: 10.0.0.1, port: 1080, udp: true}\n"
       "  - name: n2\n    type: ss\n    cipher: aes-128-gcm\n    password: \"p\"\nproxy-groups:\n"
       "  - name: all\n    type: select\n    proxies: [n1, n2]\nrules:\n  - DOMAIN-SUFFIX,example.com,all\n"
       "  - IP-CIDR,10.0.0.0/8,DIRECT,no-resolve\n  - MATCH,all\n",
       true},

      // Left to yaml-cpp: forms it has rules of its own for, and errors.
      {"anchors and aliases", "a: &x {b: 1}\nc: *x\n", false},
      {"merge keys", "base: &b {x: 1}\nm:\n  <<: *b\n  y: 2\n", false},
      {"quoted merge key is a text", "m: {'<<': 1}\n", true},
      {"tags", "a: !!str 1\nb: !custom x\n", false},
      {"complex keys", "? a\n: b\n", false},
      {"flow key", "[a]: b\n", false},
      {"folded scalar", "a: >\n  x\n  y\n", false},
      {"indentation indicator", "a: |2\n   x\n", false},
      {"multi-line plain scalar", "a: b\n  c\n", false},
      {"multi-line quoted scalar", "a: 'b\n  c'\n", false},
      {"tabs", "a:\tb\n", false},
      {"carriage returns", "a: 1\r\nb: 2\r\n", false},
      {"byte order mark", "\xef\xbb\xbf" "a: 1\n", false},
      {"second document", "a: 1\n---\nb: 2\n", false},
      {"document end", "a: 1\n...\n", false},
      {"directive", "%YAML 1.2\n---\na: 1\n", false},
      {"trailing comma", "a: [x, y,]\n", false},
      {"empty flow value", "a: {b: , c: 1}\n", false},
      {"single pair in a flow sequence", "a: [b: c]\n", false},
      {"error: bad indentation", "a:\n    b: 1\n  c: 2\n", false},
      {"error: two values", "a: b: c\n", false},
      {"error: unclosed flow", "a: [x, y\n", false},
      {"error: unclosed quote", "a: \"x\n", false},
      {"error: text after a sequence", "- a\nb: 1\n", false},
      {"error: entry after a value", "a: 1\n- b\n", false},
      {"error: bad escape", "a: \"\\q\"\n", false},
      {"error: key too long", std::string(1100, 'k') + ": v\n", false},
      {"deep nesting", std::string(70, '[') + std::string(70, ']') + "\n", false},
      {"nesting at the bound", std::string(64, '[') + std::string(64, ']') + "\n", true},
  };
  // The last two rows fix the nesting limit from both sides: 64 open brackets must still be read
  // by the linear reader, while 70 must be left to yaml-cpp.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = reference(c.text);
    const auto linear = ReadYAMLLinear(c.text);
    // Checked in both directions. A linear reader that starts to accept a form marked false fails
    // here even if its value is right, so extending the reader means changing the flag in the
    // table too.
    EXPECT_EQ(linear.has_value(), c.linear);
    if (linear) {
      // The linear reader may not accept a text that yaml-cpp refuses. The assertion also guards
      // the dereference of want on the next line.
      ASSERT_TRUE(want.has_value()) << want.error().Text();
      EXPECT_TRUE(same(*linear, *want));
    }
    // ParseYAML runs for every row, so the rows marked false test the hand-over to yaml-cpp and
    // the others the linear path.
    const auto got = ParseYAML(c.text);
    // A mismatch here ends the whole test, so the rows after it are not run; below this line got
    // and want either both hold a value or both hold an error.
    ASSERT_EQ(got.has_value(), want.has_value());
    if (got)
      EXPECT_TRUE(same(*got, *want));
    else
      EXPECT_EQ(got.error().Text(), want.error().Text());
  }
}

// A root list of texts read packed is the tree's own: put back under its key, the tree is ParseYAML's. Every
// other form is left in the tree as ParseYAML reads it.
TEST(YamlReaders, PackedListIsTheTreesOwn) {
  // The number is how many texts must land in the list. Zero means nothing is packed: one entry
  // that is not a text, such as the integer 12, keeps the whole list in the tree, as do a flow
  // list, an alias, a repeated key or a key spelled "Rules". A "rules" key below the root is not
  // taken either.
  const std::pair<std::string, size_t> cases[] = {
      {"rules:\n  - DOMAIN,a.test,DIRECT\n  - 'MATCH,DIRECT'\n  - |\n    two\n    lines\nmode: rule\n", 3},
      {"rules:\n- a\n- \"b\"\nmode: rule\n", 2},
      {"\"rules\":\n  - a\n", 1},
      {"sub:\n  rules:\n    - a\nrules:\n  - b\n", 1},
      {"rules:\n  - a\n  - 12\n  - b\n", 0},
      {"rules:\n  - a\n  -\n", 0},
      {"rules:\n  - a\n  - [x]\n", 0},
      {"rules: [a, b]\n", 0},
      {"Rules:\n  - a\n", 0},
      {"rules:\n  - a\nrules:\n  - b\n", 0},
      {"rules:\n  - &x a\n  - *x\n", 0},
      {"- rules\n", 0},
      {"rules:\n  - \"a\n", 0},
  };
  for (const auto& [text, packed] : cases) {
    SCOPED_TRACE(text);
    const auto want = ParseYAML(text);
    // A fresh list for each row, so texts from one row cannot add to the count of the next.
    TextList list;
    auto got = ParseYAML(text, "rules", list);
    EXPECT_EQ(list.size(), packed);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (!got) {
      EXPECT_EQ(got.error().Text(), want.error().Text());
      // A failed parse leaves no tree to look into; for such a row the check is that the message
      // matches and the list stayed empty.
      continue;
    }
    // When nothing was packed this step is skipped, and the tree must equal the plain parse as it
    // stands.
    if (!list.empty()) {
      Value* at = nullptr;
      // The key's kind is tested before its text is read, because YAML keys may also be numbers,
      // booleans or null.
      for (auto& e : got->AsMap())
        if (e.key.kind() == Value::Kind::String && e.key.AsString() == "rules") at = &e.value;
      ASSERT_NE(at, nullptr);
      ASSERT_EQ(at->kind(), Value::Kind::List);
      // Packing leaves the key in its place with an empty list as its value. That keeps the map's
      // order, which same() depends on after the texts are put back.
      EXPECT_TRUE(at->AsList().empty());
      Value::List back;
      // Each text is copied into a string of its own, and the rebuilt list is then written through
      // the pointer into got.
      for (size_t i = 0; i < list.size(); ++i) back.emplace_back(std::string(list[i]));
      *at = Value(std::move(back));
    }
    EXPECT_TRUE(same(*got, *want));
  }
}

// A copy stands alone, and a list grown past its first mapping keeps every text.
TEST(TextList, HoldsItsTexts) {
  TextList a;
  std::vector<std::string> want;
  for (int i = 0; i < 20000; ++i) {
    // Each seventh text, starting with the first, is empty: 2858 of the 20000. They show that a
    // text of length zero still takes up an index.
    want.push_back(i % 7 ? "line-" + std::to_string(i) : std::string());
    a.Append(want.back());
  }
  TextList b = a;
  // Replacing the source before b is read exposes a copy that still leans on the storage of a.
  a = TextList();
  ASSERT_EQ(b.size(), want.size());
  // ASSERT stops at the first wrong text and prints its index, instead of reporting up to 20000
  // failures.
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(b[i], want[i]) << i;
  EXPECT_TRUE(a.empty());
}

}  // namespace
}  // namespace korvel::structure
