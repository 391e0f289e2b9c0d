/*
 * Exercises the behaviour that TV_RECORD gives a struct from its list of fields: equality, hash,
 * text form, copying with changes, and JSON in both directions. Three small local structs cover
 * the field kinds, and one field list drives all of these operations, so the tests compare their
 * results with each other, such as equal values with equal hashes and written JSON with what is
 * read back. The last tests cover generic records and two types whose equality and hash are
 * checked by separate rules.
 */
#include "app/models/record.h"

#include <gtest/gtest.h>

#include "tests/app/models/test_support.h"
#include <cmath>
#include <limits>

#include "app/models/enums.h"
#include "app/models/patch.h"
#include "app/models/variants.h"

namespace tarvolen::models {
namespace {

// Both fields have defaults, which lets the integer test read objects that hold only "up".
struct Traffic {
  std::int64_t up = 0;
  std::int64_t down = 0;
  TV_RECORD(Traffic, TV_FIELD(up), TV_FIELD(down))
};

// Holds one field for each kind of value the record functions treat differently. The order in
// TV_RECORD is the order of the text and JSON forms, and the designated initialisers in the tests
// need the members in declaration order. The key given for mode applies to JSON and error paths;
// the text form keeps the member name. Nothing here marks apiSecret, yet the text form must hide
// it.
struct Sample {
  List<std::string> list;
  Set<std::string> set;
  Map<std::string, List<std::int64_t>> map;
  double real = 0.0;
  std::optional<std::string> note;
  std::string apiSecret;
  json::value data;
  Mode mode = Mode::rule;
  TV_RECORD(Sample, TV_FIELD(list), TV_FIELD(set), TV_FIELD(map), TV_FIELD(real), TV_FIELD(note), TV_FIELD(apiSecret),
            TV_FIELD(data), TV_FIELD(mode).key("routing-mode"))
};

struct Item {
  std::string name;
  Callback<void()> onPressed;
  TV_RECORD(Item, TV_FIELD(name), TV_FIELD(onPressed))
};

TEST(RecordValue, EqualityAndHashFollowTheFieldKinds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    Sample a, b;
    bool equal;
  };
  std::vector<int64_t> shared = {1, 2};
  List<std::string> same = {"x", "y"};
  // Members not named in a row keep equal defaults on both sides, so each result depends on the
  // one field under test. In the open payload numbers compare by value whatever their JSON kind,
  // so 1 matches 1.0, while a number and a boolean stay different.
  Case cases[] = {
      {"list order matters", Sample{.list = {"a", "b"}}, Sample{.list = {"b", "a"}}, false},
      {"list from a vector equals one sharing storage", Sample{.list = same}, Sample{.list = std::vector<std::string>{"x", "y"}}, true},
      {"set order ignored", Sample{.set = {"a", "b", "c"}}, Sample{.set = {"c", "a", "b"}}, true},
      {"set of other elements", Sample{.set = {"a", "b"}}, Sample{.set = {"a", "c"}}, false},
      {"map order ignored", Sample{.map = {{"k", {1}}, {"j", {2}}}}, Sample{.map = {{"j", {2}}, {"k", {1}}}}, true},
      {"list nested in a map compares deeply", Sample{.map = {{"k", shared}}}, Sample{.map = {{"k", {1, 2}}}}, true},
      {"nested list differs", Sample{.map = {{"k", {1, 2}}}}, Sample{.map = {{"k", {2, 1}}}}, false},
      {"NaN equals NaN", Sample{.real = nan}, Sample{.real = nan}, true},
      {"0.0 equals -0.0", Sample{.real = 0.0}, Sample{.real = -0.0}, true},
      {"reals differ", Sample{.real = 1.5}, Sample{.real = 1.25}, false},
      {"none equals only none", Sample{.note = std::nullopt}, Sample{.note = ""}, false},
      {"open payload: 1 equals 1.0", Sample{.data = json::parse(R"({"a":[1,{"b":2}]})")},
       Sample{.data = json::parse(R"({"a":[1.0,{"b":2.0}]})")}, true},
      {"open payload: object order ignored", Sample{.data = json::parse(R"({"a":1,"b":2})")},
       Sample{.data = json::parse(R"({"b":2,"a":1})")}, true},
      {"open payload: array order matters", Sample{.data = json::parse("[1,2]")}, Sample{.data = json::parse("[2,1]")}, false},
      {"open payload: 1 is not true nor \"1\"", Sample{.data = json::parse("[1]")}, Sample{.data = json::parse("[true]")}, false},
      {"open payload: 1.5 is not 1", Sample{.data = 1.5}, Sample{.data = 1}, false},
      {"enumeration", Sample{.mode = Mode::global}, Sample{.mode = Mode::rule}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.what;
    // Checked in both directions because equality has to be symmetric, also where the two sides
    // hold different kinds, such as 1 and 1.0.
    EXPECT_EQ(c.b == c.a, c.equal) << c.what;
    if (c.equal) {
      // Equal values must hash alike even when their stored forms differ, as with 0.0 and -0.0 or
      // two sets in different order. Unequal values may collide, so nothing is required of their
      // hashes.
      EXPECT_EQ(hashOf(c.a), hashOf(c.b)) << c.what;
    }
  }
  Sample withNan{.real = nan};
  // Under the language's own comparison NaN differs from itself, and a record holding one would
  // not even equal its unchanged copy.
  EXPECT_EQ(withNan, withNan.copyWith());
}

TEST(RecordValue, CallbacksCompareByIdentity) {
  // Copies of one Callback count as the same callback. The third item gets a lambda with the same
  // empty body, but it is wrapped separately and so differs.
  Callback<void()> fn([] {});
  Item a{"x", fn};
  Item b{"x", fn};
  Item c{"x", Callback<void()>([] {})};
  EXPECT_EQ(a, b);
  EXPECT_EQ(hashOf(a), hashOf(b));
  EXPECT_NE(a, c);
}

TEST(RecordValue, TextForm) {
  EXPECT_EQ(Traffic{}.toString(), "Traffic(up: 0, down: 0)");
  Sample s{.list = {"a", "b"}, .set = {"x"}, .map = {{"k", {1, 2}}}, .real = 2, .apiSecret = "hunter2"};
  // A real always shows a fraction, so 2 becomes 2.0 and can be told from an integer. The secret
  // appears as *** and an absent value as null.
  EXPECT_EQ(s.toString(),
            "Sample(list: [a, b], set: {x}, map: {k: [1, 2]}, real: 2.0, note: null, apiSecret: ***, data: null, "
            "mode: Mode.rule)");
  // The first 30 characters end right after "map:", so the check covers the brackets of an empty
  // list and set and nothing later.
  EXPECT_EQ(Sample{}.toString().substr(0, 30), "Sample(list: [], set: {}, map:");
}

TEST(RecordValue, CopyWith) {
  Sample s{.list = {"a"}, .note = "n"};
  EXPECT_EQ(s.copyWith(), s);
  // For an optional field none is a value to store, so it clears the note. The list below cannot
  // hold none, and there the same argument changes nothing.
  EXPECT_EQ(s.copyWith(&Sample::note, std::nullopt).note, std::nullopt);
  EXPECT_EQ(s.copyWith(&Sample::note, std::string("m")).note, "m");
  // None for a field that cannot hold none: not given, the value stays.
  EXPECT_EQ(s.copyWith(&Sample::list, std::optional<List<std::string>>()), s);
  EXPECT_EQ(s.copyWith(&Sample::list, std::nullopt), s);
  // The copy shares the collection it did not change.
  EXPECT_TRUE(s.copyWith(&Sample::real, 3.0).list.sharesStorage(s.list));

  PatchVexloConfig patch;
  // Changing a field inside a nested record takes the function form, which edits a copy. The
  // source must stay as it was; otherwise the two would compare equal below.
  PatchVexloConfig nested = patch.copyWith([](PatchVexloConfig& p) { p.tun = p.tun.copyWith(&Tun::enable, true); });
  EXPECT_TRUE(nested.tun.enable);
  EXPECT_NE(nested, patch);
  EXPECT_EQ(nested.copyWith([](PatchVexloConfig& p) { p.tun.enable = false; }), patch);
}

TEST(RecordJson, RoundTripKeepsOrderAndReportsWhereReadingFailed) {
  // The set and map are given out of alphabetical order on purpose of the check below: they must
  // be written as inserted, not sorted.
  Sample s{.list = {"a"}, .set = {"z", "y"}, .map = {{"b", {1}}, {"a", {2}}}, .real = 0.5, .data = json::parse(R"({"q":[1]})"),
           .mode = Mode::direct};
  json::object o = toJson(s);
  EXPECT_EQ(json::serialize(o),
            R"({"list":["a"],"set":["z","y"],"map":{"b":[1],"a":[2]},"real":5E-1,"note":null,"apiSecret":"",)"
            R"("data":{"q":[1]},"routing-mode":"direct"})");
  auto back = fromJson<Sample>(o);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);
  // Record equality ignores the order of sets and maps, so only the comparison of texts shows that
  // reading kept it.
  EXPECT_EQ(json::serialize(toJson(*back)), json::serialize(o));

  struct Bad {
    const char* json;
    ReadError::Kind kind;
    const char* path;
  };
  // Fields left out take their defaults, so each row fails only for the value it holds. Paths use
  // JSON keys and indexes from zero; a top-level value that is not an object gives an empty path.
  // "Rule" is a string as expected but matches no mode because of its capital, hence a different
  // kind of error from a wrong type.
  for (const Bad& b : {Bad{R"({"list":["a",3]})", ReadError::Kind::wrongType, "list.[1]"},
                       Bad{R"({"map":{"k":[1,"x"]}})", ReadError::Kind::wrongType, "map.k.[1]"},
                       Bad{R"({"routing-mode":"Rule"})", ReadError::Kind::invalidArgument, "routing-mode"},
                       Bad{R"({"real":"1"})", ReadError::Kind::wrongType, "real"},
                       Bad{R"([1])", ReadError::Kind::wrongType, ""}}) {
    auto r = fromJson<Sample>(json::parse(b.json));
    ASSERT_FALSE(r.has_value()) << b.json;
    EXPECT_EQ(r.error().kind, b.kind) << b.json;
    EXPECT_EQ(r.error().path, b.path) << b.json;
  }
}

TEST(RecordJson, IntegersTakeAnyNumberCutTowardZero) {
  // The fraction is cut and not rounded: 7892.9 gives 7892, and -3.7 gives -3 where rounding down
  // would give -4.
  for (auto [text, want] : {std::pair{"7892.9", 7892}, {"-3.7", -3}, {"12", 12}, {"1e3", 1000}}) {
    auto t = fromJson<Traffic>(json::parse(std::string(R"({"up":)") + text + "}"));
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(t->up, want) << text;
  }
  // Numbers outside the signed 64-bit range must fail and not wrap. The second one is 2 to the
  // power 64 minus 1, which would fit only an unsigned integer.
  EXPECT_FALSE(fromJson<Traffic>(json::parse(R"({"up":1e300})")).has_value());
  EXPECT_FALSE(fromJson<Traffic>(json::parse(R"({"up":18446744073709551615})")).has_value());
}

TEST(RecordVariants, GenericRecordsNameTheirTypeArguments) {
  VM2<std::int64_t, std::string> v{1, "x"};
  EXPECT_EQ(v.toString(), "VM2<int, String>(a: 1, b: x)");
  EXPECT_EQ(v, (VM2<std::int64_t, std::string>{1, "x"}));
  // Typed fields 1 and 1.0 hash apart here, unlike the same numbers inside an open JSON payload.
  EXPECT_NE(hashOf(v), hashOf(VM2<double, std::string>{1.0, "x"}));
  Result<List<Mode>> r{List<Mode>{Mode::rule}, ResultType::error, "m"};
  EXPECT_EQ(r.toString(), "Result<List<Mode>>(data: [Mode.rule], type: ResultType.error, message: m)");

  // A success carries its data (none included) and no message; a failure its message and no data.
  const struct {
    Result<std::int64_t> result;
    std::optional<std::int64_t> data;
    ResultType type;
    const char* message;
    const char* text;
  } cases[] = {
      {Result<std::int64_t>::success(7), 7, ResultType::success, "", "Result<int>(data: 7, type: ResultType.success, message: )"},
      {Result<std::int64_t>::success(), std::nullopt, ResultType::success, "",
       "Result<int>(data: null, type: ResultType.success, message: )"},
      {Result<std::int64_t>::error("no"), std::nullopt, ResultType::error, "no",
       "Result<int>(data: null, type: ResultType.error, message: no)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.result.data, c.data);
    EXPECT_EQ(c.result.type, c.type);
    // Success follows from the type alone, so a success without data still counts as one.
    EXPECT_EQ(c.result.isSuccess(), c.type == ResultType::success);
    EXPECT_EQ(c.result.message, c.message);
    EXPECT_EQ(c.result.toString(), c.text);
  }
  // A success without data must stay distinct from one whose data is zero.
  EXPECT_NE(Result<std::int64_t>::success(), Result<std::int64_t>::success(0));
}

TEST(RecordVariants, SystemProxyRequestAndChartSegment) {
  using Bypass = std::optional<List<std::string>>;
  struct Case {
    Bypass a, b;
    bool equal;
  };
  // The order of the list matters, and no list at all differs from an empty list.
  for (const Case& c : {Case{std::nullopt, std::nullopt, true}, Case{List<std::string>{"a", "b"}, List<std::string>{"a", "b"}, true},
                        Case{List<std::string>{"a", "b"}, List<std::string>{"b", "a"}, false},
                        Case{std::nullopt, List<std::string>{}, false}, Case{List<std::string>{"a"}, List<std::string>{"a", "b"}, false}}) {
    SystemProxyRequest x{true, 7892, c.a};
    SystemProxyRequest y{true, 7892, c.b};
    EXPECT_EQ(x == y, c.equal);
    if (c.equal) {
      EXPECT_EQ(x.hash(), y.hash());
    }
  }
  EXPECT_NE((SystemProxyRequest{true, 1, std::nullopt}), (SystemProxyRequest{true, 2, std::nullopt}));

  DonutChartData nan{std::numeric_limits<double>::quiet_NaN(), 1};
  // Here NaN keeps the language's meaning and differs from itself, the opposite of a record's real
  // field.
  EXPECT_FALSE(nan == nan);
  EXPECT_EQ((DonutChartData{0.0, 1}), (DonutChartData{-0.0, 1}));
  // The two zeros compare equal but have different bits, so the hash must not be taken from the
  // raw bits.
  EXPECT_EQ((DonutChartData{0.0, 1}).hash(), (DonutChartData{-0.0, 1}).hash());
  // The text names only the first value; the second, 1, does not appear.
  EXPECT_EQ((DonutChartData{2.5, 1}).toString(), "DonutChartData{_value: 2.5}");
}

}  // namespace
}  // namespace tarvolen::models
