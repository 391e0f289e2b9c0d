/*
 * Tests the decoder that fills C++ records from loosely typed value trees, and the YAML and JSON
 * conversions that build those trees. Text is first converted to a Value; the decoder then walks a
 * record's member table, finds a key for each field, converts the value and gathers errors with
 * the path of the field. Settings choose whether types convert loosely and whether keys are
 * rewritten before matching. The later tests stay with the YAML step: bounds on nesting and alias
 * expansion, repeated keys and merge keys.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "korvel/common/structure/json.h"
#include "korvel/common/structure/record.h"
#include "korvel/common/structure/structure.h"
#include "korvel/common/structure/yaml.h"
#include "korvel/log/level.h"

namespace korvel::structure {
namespace {

// Serves alone, embedded in Option and as a list element, so its required name can be reported
// missing under different paths.
struct Basic {
  std::string Name;
  int Tfo = 0;
  using Self = Basic;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Tfo, "Tfo", "tfo"));
  }
  KORVEL_RECORD_FIELDS(Basic, "proxy group")
};

struct Smux {
  bool Enabled = false;
  // A non-empty default shows whether a record created during decoding keeps defaults for keys the
  // input lacks.
  std::string Protocol = "h2mux";
  using Self = Smux;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Enabled, "Enabled", "enabled"),
                           structure::record::Field(&Self::Protocol, "Protocol", "protocol"));
  }
  KORVEL_RECORD_FIELDS(Smux, "proxy")
};

struct Transport {
  std::string Network = "tcp";
  using Self = Transport;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Network, "Network", "network"));
  }
  KORVEL_RECORD_FIELDS(Transport, "proxy")
};

// Gathers the kinds of target the decoder must handle: nested and flattened records, optional and
// shared members, lists, bytes, maps, an enum, a raw value and a catch-all. Non-zero defaults make
// visible which fields decoding replaces, merges or leaves alone.
struct Option {
  Basic Base;
  Transport Net;
  std::string Server;
  uint16_t Port = 0;
  // Being optional, it can tell an absent or null key from an explicit false.
  std::optional<bool> UDP;
  bool SkipCertVerify = false;
  std::vector<std::string> Alpn{"h3"};
  std::vector<uint8_t> Key;
  std::string Password;
  double Ratio = 0;
  std::shared_ptr<Smux> SmuxOpt;
  std::map<std::string, std::string> Headers{{"ua", "x"}};
  std::string Ignored = "keep";
  log::LogLevel Level = log::LogLevel::Info;
  Value Any;
  // The static function Members() already takes that name in this class, so the C++ member needs
  // another one; the table still maps it to the key "members".
  std::vector<Basic> Group;  // declared as "Members" for the decoder
  std::map<std::string, Value> Extra;
  using Self = Option;
  static constexpr auto Members() {
    // The embedded and the squashed record both read from the parent's mapping: "name" fills
    // Base.Name and "network" fills Net.Network, with no nested mapping in the input.
    return std::make_tuple(structure::record::Embed(&Self::Base, "Base"),
                           structure::record::Field(&Self::Net, "Net", "").Squash(),
                           structure::record::Field(&Self::Server, "Server", "server").Required(),
                           structure::record::Field(&Self::Port, "Port", "port").Required(),
                           structure::record::Field(&Self::UDP, "UDP", "udp"),
                           structure::record::Field(&Self::SkipCertVerify, "SkipCertVerify", "skip-cert-verify"),
                           structure::record::Field(&Self::Alpn, "Alpn", "alpn"),
                           structure::record::Field(&Self::Key, "Key", "key"),
                           structure::record::Field(&Self::Password, "Password", "password"),
                           structure::record::Field(&Self::Ratio, "Ratio", "ratio"),
                           structure::record::Field(&Self::SmuxOpt, "SmuxOpt", "smux"),
                           structure::record::Field(&Self::Headers, "Headers", "headers"),
                           structure::record::Field(&Self::Ignored, "Ignored", "").Skip(),
                           structure::record::Field(&Self::Level, "Level", "log-level"),
                           structure::record::Field(&Self::Any, "Any", "any"),
                           structure::record::Field(&Self::Group, "Members", "members"),
                           structure::record::Field(&Self::Extra, "Extra", "").Remain());
  }
  KORVEL_RECORD_FIELDS(Option, "proxy")
};

// The flag permits loose conversion, such as the text "443" for a number. The rewriter lets
// skip_cert_verify match skip-cert-verify; kGroup below has none.
const DecoderSettings kProxy{"proxy", true, &DefaultKeyRewriter()};
const DecoderSettings kGroup{"group", true, nullptr};

Value yaml(const std::string& text) { return FromYAML(YAML::Load(text)).value(); }

// Many values differ from their field's type or spelling on purpose: an upper-case key, a quoted
// port, 1 for a bool, an underscore key, a number as password.
const char* kFull = R"(
name: hk
TFO: 1
server: example.com
port: "443"
udp: 1
skip_cert_verify: true
alpn: [h2, http/1.1]
key: aGVsbG8h
password: 1.5
ratio: "0.25"
smux: {enabled: true}
headers: {host: a.example}
Ignored: changed
log-level: WARNING
any: {x: [1, 2]}
members: [{name: a}, {name: b, tfo: 2}]
network: ws
unknown-one: 7
)";

// Shared by the YAML and JSON tests, so both sources must lead to the same record.
void expectFull(const Option& o) {
  EXPECT_EQ(o.Base.Name, "hk");
  EXPECT_EQ(o.Base.Tfo, 1);
  EXPECT_EQ(o.Net.Network, "ws");
  EXPECT_EQ(o.Server, "example.com");
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.UDP, true);
  EXPECT_TRUE(o.SkipCertVerify);
  EXPECT_EQ(o.Alpn, (std::vector<std::string>{"h2", "http/1.1"}));
  auto key = std::string(o.Key.begin(), o.Key.end());
  // The two inputs carry different keys: the YAML one decodes to hello! and the JSON one to hell.
  EXPECT_TRUE(key == "hello!" || key == "hell") << key;
  // A float placed in a string field is written in exponent form, so 1.5 does not keep its source
  // spelling.
  EXPECT_EQ(o.Password, "1.5E+00");
  EXPECT_EQ(o.Ratio, 0.25);
  ASSERT_TRUE(o.SmuxOpt);
  EXPECT_TRUE(o.SmuxOpt->Enabled);
  EXPECT_EQ(o.SmuxOpt->Protocol, "h2mux");
  // Maps are merged into the default: ua stays and host is added. The alpn list above is replaced
  // instead.
  EXPECT_EQ(o.Headers, (std::map<std::string, std::string>{{"host", "a.example"}, {"ua", "x"}}));
  EXPECT_EQ(o.Ignored, "keep");
  EXPECT_EQ(o.Level, log::LogLevel::Warning);
  ASSERT_NE(o.Any.Find("x"), nullptr);
  EXPECT_EQ(o.Any.Find("x")->AsList().size(), 2u);
  ASSERT_EQ(o.Group.size(), 2u);
  EXPECT_EQ(o.Group[1].Tfo, 2);
  // Only the key no field used; "Ignored" belongs to a field even though the field is left out.
  EXPECT_EQ(o.Extra.size(), 2u);
  EXPECT_TRUE(o.Extra.count("unknown-one"));
  EXPECT_TRUE(o.Extra.count("Ignored"));
}

// Records a test case decodes; at namespace scope, as a local class cannot hold the field table's member template.
struct UnrewrittenGroup {
  std::string Name;
  bool Lazy = true;
  using Self = UnrewrittenGroup;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Name, "Name", "name").Required(),
                           structure::record::Field(&Self::Lazy, "Lazy", "lazy-mode").Required());
  }
  KORVEL_RECORD_FIELDS(UnrewrittenGroup, "group")
};

// Has one field per scalar kind, so a conversion can be checked together with the three fields it
// must not touch.
struct ScalarRecord {
  int64_t I = 0;
  uint16_t U = 0;
  std::string S;
  bool B = false;
  using Self = ScalarRecord;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::I, "I", "i"),
                           structure::record::Field(&Self::U, "U", "u"),
                           structure::record::Field(&Self::S, "S", "s"),
                           structure::record::Field(&Self::B, "B", "b"));
  }
  KORVEL_RECORD_FIELDS(ScalarRecord, "proxy")
};

struct PortListRecord {
  // The elements of a vector<bool> are proxies and not real bool objects, so the decoder cannot
  // fill them through a bool pointer as it could in other lists.
  std::map<int, std::vector<bool>> ByPort;
  using Self = PortListRecord;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::ByPort, "ByPort", "by-port").Required());
  }
  KORVEL_RECORD_FIELDS(PortListRecord, "proxy")
};

TEST(Decoder, FillsARecordFromYaml) {
  Option o;
  EXPECT_FALSE(Decoder(kProxy).Decode(yaml(kFull), &o));
  expectFull(o);
}

TEST(Decoder, FillsARecordFromJson) {
  auto jv = boost::json::parse(R"({"name":"hk","TFO":1,"server":"example.com","port":"443","udp":1,
    "skip_cert_verify":true,"alpn":["h2","http/1.1"],"key":"aGVsbA==","password":1.5,"ratio":"0.25",
    "smux":{"enabled":true},"headers":{"host":"a.example"},"Ignored":"changed","log-level":"WARNING",
    "any":{"x":[1,2]},"members":[{"name":"a"},{"name":"b","tfo":2}],"network":"ws","unknown-one":7})");
  Option o;
  EXPECT_FALSE(Decoder(kProxy).Decode(FromJSON(jv).value(), &o));
  expectFull(o);
}

TEST(Decoder, KeysMatchExactlyFirstThenLoosely) {
  // With both server and Server present the exact spelling wins and gives s; PORT has no exact
  // rival and matches port regardless of case.
  Option o;
  auto err = Decoder(kProxy).Decode(yaml("{name: a, server: s, Server: t, PORT: 1}"), &o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(o.Server, "s");
  EXPECT_EQ(o.Port, 1);

  // Without a key rewriter "_" does not stand for "-": the field stays unset and is reported.
  UnrewrittenGroup g;
  err = Decoder(kGroup).Decode(yaml("{name: a, lazy_mode: false}"), &g);
  EXPECT_EQ(err.Text(), "'' has unset fields: lazy-mode");
  EXPECT_TRUE(g.Lazy);
  // The missing field is an error, yet the fields that did match have been filled.
  EXPECT_EQ(g.Name, "a");
}

TEST(Decoder, NullAndMissingKeysKeepDefaults) {
  Option o;
  // A non-zero start tells a null that is skipped from a null that writes zero.
  o.Ratio = 9;
  auto err = Decoder(kProxy).Decode(yaml("{name: a, server: s, port: 1, ratio: null, udp: ~}"), &o);
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(o.Ratio, 9);
  EXPECT_FALSE(o.UDP);
  EXPECT_EQ(o.Alpn, std::vector<std::string>{"h3"});
  // A decoded list replaces the default; null elements stay zero under loose types.
  EXPECT_FALSE(Decoder(kProxy).Decode(yaml("{name: a, server: s, port: 1, alpn: [x, null]}"), &o));
  EXPECT_EQ(o.Alpn, (std::vector<std::string>{"x", ""}));
}

TEST(Decoder, ScalarConversions) {
  // Text follows its prefix: "0x10" is 16, "010" is octal 8, "0b11" is 3, and underscores are
  // dropped. Floats are cut toward zero, 1.9 to 1 and -1.9 to -1. Into text, 100.0 becomes 1E+02
  // while the integer -42 stays plain.
  struct Case {
    Value in;
    const char* key;
    int64_t i;
    uint64_t u;
    const char* s;
    bool b;
  } cases[] = {
      {"0x10", "i", 16, 0, "", false},    {"010", "i", 8, 0, "", false},   {"-1_000", "i", -1000, 0, "", false},
      {"0b11", "u", 0, 3, "", false},     {1.9, "i", 1, 0, "", false},    {-1.9, "i", -1, 0, "", false},
      {443.0, "u", 0, 443, "", false},    {0.25, "s", 0, 0, "2.5E-01", false},
      {100.0, "s", 0, 0, "1E+02", false}, {int64_t{-42}, "s", 0, 0, "-42", false},
      {int64_t{1}, "b", 0, 0, "", true},  {uint64_t{0}, "b", 0, 0, "", false},
  };
  for (const auto& c : cases) {
    // A new record for each case keeps the unset fields at zero for the four checks below.
    ScalarRecord n;
    Value m{Value::Map{}};
    m.Set(c.key, c.in);
    auto err = Decoder(kProxy).Decode(m, &n);
    EXPECT_FALSE(err) << c.key << " " << err.Text();
    EXPECT_EQ(n.I, c.i) << c.in.Text();
    EXPECT_EQ(n.U, c.u) << c.in.Text();
    EXPECT_EQ(n.S, c.s) << c.in.Text();
    EXPECT_EQ(n.B, c.b) << c.in.Text();
  }
}

TEST(Decoder, TypedMapKeysAndBoolLists) {
  PortListRecord m;
  EXPECT_FALSE(Decoder(kProxy).Decode(yaml("{by-port: {80: [true, 0], '443': [1]}}"), &m));
  // The plain key 80 and the quoted key '443' both become ints, and the list items 0 and 1 become
  // false and true.
  EXPECT_EQ(m.ByPort, (std::map<int, std::vector<bool>>{{80, {true, false}}, {443, {true}}}));
  EXPECT_EQ(Decoder(kProxy).Decode(yaml("{by-port: {x: [true]}}"), &m).Text(),
            "cannot parse 'by-port[x]' as int: parsing \"x\": invalid syntax");
}

// Holds a list of its own type, so input of any depth can be decoded into it; the nesting test
// relies on this.
struct Node {
  std::vector<Node> Kids;
  using Self = Node;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Kids, "Kids", "kids"));
  }
  KORVEL_RECORD_FIELDS(Node, "proxy")
};

// Squashing needs a member that has fields of its own. A string has none, so decoding reports the
// member by name.
struct BadSquash {
  std::string Flat;
  using Self = BadSquash;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Field(&Self::Flat, "Flat", "").Squash());
  }
  KORVEL_RECORD_FIELDS(BadSquash, "proxy")
};

TEST(Decoder, ErrorTexts) {
  // Equal to kProxy except that loose conversion is off, so differing results come from that flag
  // alone.
  const DecoderSettings strict{"proxy", false, &DefaultKeyRewriter()};
  // Faults in one record are collected and joined by commas, with its missing fields last. In the
  // final case port, udp and members[0] are reported first, then the missing name. Missing names
  // are listed alphabetically: name, port, server, though server is declared before port. A number
  // 70000 fails the uint16 range, while the text '70000' already fails as it is parsed. A null map
  // value is refused even under loose types, unlike a null list element.
  struct Case {
    const char* yaml;
    const DecoderSettings* settings;
    const char* want;
  } cases[] = {
      {"{}", &kProxy, "'' has unset fields: name, port, server"},
      {"{name: a, server: s, port: 70000}", &kProxy, "cannot parse 'port' as uint16: value 70000 out of range"},
      {"{name: a, server: s, port: -1}", &kProxy, "cannot parse 'port' as uint16: value -1 out of range"},
      {"{name: a, server: s, port: '70000'}", &kProxy,
       "cannot parse 'port' as int: parsing \"70000\": value out of range"},
      {"{name: a, server: s, port: 'x1'}", &kProxy, "cannot parse 'port' as int: parsing \"x1\": invalid syntax"},
      {"{name: a, server: s, port: 1, udp: 'yes'}", &kProxy,
       "'udp' expected type 'bool', got unconvertible type 'string'"},
      {"{name: a, server: s, port: '1'}", &strict, "'port' expected type 'uint16', got unconvertible type 'string'"},
      {"{name: a, server: s, port: 1, alpn: h2}", &kProxy, "'alpn' is not a slice"},
      // Strictly, a YAML integer (signed) does not go into an unsigned place either.
      {"{name: a, server: s, port: 1, alpn: [a, null]}", &strict,
       "'port' expected type 'uint16', got unconvertible type 'int','alpn[1]' can not be null"},
      {"{name: a, server: s, port: 1, key: '!!'}", &strict,
       "'port' expected type 'uint16', got unconvertible type 'int',"
       "try decode 'key' by base64 error: illegal base64 data at input byte 0"},
      {"{name: a, server: s, port: 1, key: 'aGVsbA'}", &kProxy,
       "try decode 'key' by base64 error: illegal base64 data at input byte 6"},
      {"{name: a, server: s, port: 1, members: [{name: a}, {tfo: 1}]}", &kProxy, "'members[1]' has unset fields: name"},
      {"{name: a, server: s, port: 1, headers: {a: null, b: c}}", &kProxy, "filed headers[a] invalid"},
      {"{name: a, server: s, port: 1, smux: 5}", &kProxy, "'smux' expected a map, got 'int'"},
      {"{name: a, server: s, port: 1, smux: {enabled: 'x'}}", &kProxy,
       "'smux.enabled' expected type 'bool', got unconvertible type 'string'"},
      {"{name: a, server: s, port: 1, log-level: loud}", &kProxy,
       "cannot parse 'log-level' as log.LogLevel: invalid log-level"},
      {"{server: s, port: 1.5e30, udp: [1], members: [{}]}", &kProxy,
       "cannot parse 'port' as uint16: value 1.5e+30 out of range,'udp' expected type 'bool', got unconvertible type "
       "'slice','members[0]' has unset fields: name,'' has unset fields: name"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps fields filled by one input out of the next.
    Option o;
    auto err = Decoder(*c.settings).Decode(yaml(c.yaml), &o);
    EXPECT_EQ(err.Text(), c.want) << c.yaml;
  }
  BadSquash b;
  EXPECT_EQ(Decoder(kProxy).Decode(yaml("{Flat: x}"), &b).Text(), "Flat: unsupported type for squash: string");
  // The cast gives the null pointer a record type; the decoder must answer with an error and not
  // write through it.
  EXPECT_EQ(Decoder(kProxy).Decode(yaml("{}"), static_cast<Option*>(nullptr)).Text(),
            "decode must recive a ptr struct");
}

// Byte lists read standard base64 with padding: line breaks skipped, the unused bits of the last group ignored,
// and a fault named by its input offset.
TEST(Decoder, Base64BytesTable) {
  // Offsets count raw input bytes, line breaks included: in "aGVsbA==\n\nQQ==" the padding ends
  // the data at 8 and two breaks follow, so the first stray byte is 10. Input that stops short of
  // a full group reports its length, as with 6 for "aGVsbA". If one padding character is there and
  // the second is missing, the offset is that of the first, also 6. "aGVsbB==" differs from
  // "aGVsbA==" just in unused bits, so both give hell.
  struct Case {
    std::string in;
    std::optional<std::string> bytes;  // or the offset in the error
    size_t at = 0;
  } cases[] = {
      {"aGVsbG8h", "hello!"},
      {"aGVsbA==", "hell"},
      {"aGVsbG8=", "hello"},
      {"", ""},
      {"aGVs\nbA==\r\n", "hell"},
      {"aGVsbA=\n=", "hell"},
      {"aGVsbB==", "hell"},
      {"aGVsbA", std::nullopt, 6},
      {"aGVsb", std::nullopt, 5},
      {"aGVsbA=", std::nullopt, 6},
      {"aGVsbA=\n", std::nullopt, 6},
      {"aGVsbA=x", std::nullopt, 7},
      {"aGVsbA==x", std::nullopt, 8},
      {"aGVsbA===", std::nullopt, 8},
      {"aGVsbA==\n\nQQ==", std::nullopt, 10},
      {"a===", std::nullopt, 1},
      {"aGVs=", std::nullopt, 4},
      {"aGV*", std::nullopt, 3},
      {"aGVsbA-_", std::nullopt, 6},
  };
  for (const auto& c : cases) {
    Option o;
    Value m{Value::Map{}};
    // The required fields are filled so that an error can come from the key alone.
    m.Set("name", "a");
    m.Set("server", "s");
    m.Set("port", 1);
    m.Set("key", c.in);
    auto err = Decoder(kProxy).Decode(m, &o);
    if (c.bytes) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(std::string(o.Key.begin(), o.Key.end()), *c.bytes) << c.in;
    } else {
      EXPECT_EQ(err.Text(),
                "try decode 'key' by base64 error: illegal base64 data at input byte " + std::to_string(c.at))
          << c.in;
    }
  }
}

TEST(Decoder, RefusesNestingBeyondTheBound) {
  Value v{Value::Map{}};
  // Each pass wraps the tree in {kids: [...]}, giving 80 nested records against the bound of 64.
  for (int i = 0; i < 80; ++i) {
    Value outer{Value::Map{}};
    outer.Set("kids", Value(Value::List{v}));
    v = outer;
  }
  Node n;
  auto err = Decoder(kProxy).Decode(v, &n);
  EXPECT_NE(err.Text().find("is nested deeper than 64 levels"), std::string::npos) << err.Text();
  // The path is written from the outermost record inward, so it starts with the first two levels.
  EXPECT_EQ(err.Text().rfind("'kids[0].kids[0]", 0), 0u) << err.Text();

  // The YAML conversion refuses deep nesting by itself, before a decoder is involved; 100 nested
  // lists are too many.
  std::string deep(100, '[');
  EXPECT_FALSE(FromYAML(YAML::Load(deep + std::string(100, ']'))));
}

// Each line doubles the one before: 2^30 values from a few hundred bytes.
std::string selfExpanding(int lines) {
  std::string doc = "a0: &a0 [x, y]\n";
  for (int i = 1; i < lines; ++i)
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
           std::to_string(i - 1) + "]\n";
  return doc;
}

TEST(Decoder, AliasExpansionIsBounded) {
  // The check must stop while expanding; building the tree first and counting afterwards would
  // exhaust memory.
  auto refused = FromYAML(YAML::Load(selfExpanding(30)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "yaml: aliases expand to more than 65536 values");

  // Anchors used as they are meant to: a list of members named in many groups, maps merged in places.
  std::string groups = "members: &m [";
  for (int i = 0; i < 300; ++i) groups += (i ? ", p" : "p") + std::to_string(i);
  groups += "]\nbase: &b {type: select, url: 'http://t.example/'}\ngroups:\n";
  // 100 groups that each repeat a 300-name list make some 30,000 values, less than half the bound.
  for (int i = 0; i < 100; ++i) groups += "  - {name: g" + std::to_string(i) + ", proxies: *m, opts: *b}\n";
  auto ok = FromYAML(YAML::Load(groups));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Find("groups")->AsList().size(), 100u);
  EXPECT_EQ(ok->Find("groups")->AsList()[99].Find("proxies")->AsList().size(), 300u);
  // An expansion to some 16,000 values is still within the bound.
  auto within = FromYAML(YAML::Load(selfExpanding(12)));
  ASSERT_TRUE(within) << within.error().Text();
}

// Keys of a decoded mapping, in order, with their values as text.
std::string entries(const Value& map) {
  std::string out;
  for (const auto& e : map.AsMap()) out += (out.empty() ? "" : " ") + e.key.Text() + "=" + e.value.Text();
  return out;
}

TEST(YamlMapping, LargeMappingKeepsTheFirstPlaceOfARepeatedKey) {
  // The count is above 65536 on purpose: there are no aliases here, so the expansion bound must
  // not refuse a plain large document. It also makes a linear search for repeated keys very slow.
  constexpr int kKeys = 100'000;
  std::string doc = "hosts:\n";
  for (int i = 0; i < kKeys; ++i) doc += "  host" + std::to_string(i) + ".example: 10.0.0." + std::to_string(i % 250) + "\n";
  doc += "  host5.example: 192.0.2.1\n";
  auto v = FromYAML(YAML::Load(doc));
  ASSERT_TRUE(v) << v.error().Text();
  const auto& hosts = v->Find("hosts")->AsMap();
  ASSERT_EQ(hosts.size(), static_cast<size_t>(kKeys));
  // The repeated host5 stays at index 5 but carries the address from the last line, and the size
  // does not grow.
  EXPECT_EQ(hosts[5].key.AsString(), "host5.example");
  EXPECT_EQ(hosts[5].value.AsString(), "192.0.2.1");
  EXPECT_EQ(hosts[6].value.AsString(), "10.0.0.6");
  EXPECT_EQ(hosts.back().key.AsString(), "host99999.example");
}

TEST(YamlMapping, MergeKeys) {
  const std::string anchors = "p: &p {a: 1, b: 2}\nq: &q {a: 9, z: 8}\n";
  // In {<<: [*q, *p], a: 0} the merge brings in a and z from q, then b from p. The explicit a
  // replaces the 9 without moving, giving a=0 z=8 b=2.
  struct Case {
    std::string x, want;
  } cases[] = {
      // Explicit keys win wherever they stand; a merged key joins in the place of the merge.
      {"{<<: *p, b: 3, c: 4}", "a=1 b=3 c=4"},
      {"{b: 3, <<: *p}", "b=3 a=1"},
      // Of several merged mappings the first that has a key gives it.
      {"{<<: [*p, *q]}", "a=1 b=2 z=8"},
      {"{<<: [*q, *p], a: 0}", "a=0 z=8 b=2"},
      // A merge inside the merged mapping is resolved first.
      {"{<<: {<<: *q, y: 7}}", "a=9 z=8 y=7"},
      // Only the plain "<<" merges.
      {"{'<<': *p}", ""},
  };
  for (const auto& c : cases) {
    auto v = FromYAML(YAML::Load(anchors + "x: " + c.x + "\n"));
    ASSERT_TRUE(v) << c.x << ": " << v.error().Text();
    // An empty expectation marks the quoted key: it stays an ordinary entry named << with the
    // mapping as its value.
    if (c.want.empty()) {
      ASSERT_EQ(v->Find("x")->AsMap().size(), 1u) << c.x;
      EXPECT_EQ(v->Find("x")->AsMap()[0].key.AsString(), "<<");
      EXPECT_EQ(v->Find("x")->AsMap()[0].value.kind(), Value::Kind::Map);
    } else {
      EXPECT_EQ(entries(*v->Find("x")), c.want) << c.x;
    }
  }
  // A scalar cannot be merged, and one item that is no mapping spoils a whole list; both give the
  // same error.
  for (const char* bad : {"x: {<<: 1}", "x: {<<: [{a: 1}, 2]}"}) {
    auto v = FromYAML(YAML::Load(bad));
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().Text(), "yaml: map merge requires map or sequence of maps as the value");
  }
}

TEST(YamlMapping, MergedProxyOptionsDecodeIntoARecord) {
  auto v = FromYAML(YAML::Load("base: &base {tfo: 1}\nproxy: {<<: *base, name: a}\n"));
  ASSERT_TRUE(v);
  Basic b;
  // By this step the merged tfo is an ordinary entry of the proxy mapping, so the decoder needs no
  // knowledge of merge keys.
  ASSERT_FALSE(Decoder(kProxy).Decode(*v->Find("proxy"), &b));
  EXPECT_EQ(b.Name, "a");
  EXPECT_EQ(b.Tfo, 1);
}

}  // namespace
}  // namespace korvel::structure
