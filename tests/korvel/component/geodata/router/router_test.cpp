/*
 * Builds domain and IP matchers straight from parsed list records and compares what they accept.
 * Records are written as text, encoded by protoc and parsed back, so the matchers see what a real
 * list file would give them. Domain lists go through two builders, succinct and mph, whose
 * differences on keywords and unknown types are pinned here. Negated matchers wrap an existing one
 * and keep its record count.
 */
#include "korvel/component/geodata/router/router.h"

#include <gtest/gtest.h>

#include "korvel/component/trie/domain_hash_set.h"
#include "tests/korvel/component/geodata/dat_fixture.h"

namespace korvel::router {
namespace {

// Returns copies of the records of the single entry in text. The checks are EXPECT because ASSERT
// returns without a value and cannot be used in a function that returns one.
DomainList sites(std::string_view text) {
  GeoSiteList l;
  EXPECT_TRUE(l.ParseFromString(geotest::Site(text)));
  EXPECT_EQ(l.entry_size(), 1);
  const auto& d = l.entry(0).domain();
  return DomainList(d.begin(), d.end());
}

CIDRList cidrs(std::string_view text) {
  GeoIPList l;
  EXPECT_TRUE(l.ParseFromString(geotest::GeoIP(text)));
  const auto& c = l.entry(0).cidr();
  return CIDRList(c.begin(), c.end());
}

// One list built both ways, so that a test can put the same name to each.
struct both {
  DomainMatcherPtr succinct, mph;
};

// A failed build is reported here and gives a null pointer, which callers check before use.
both build(const DomainList& d) {
  auto s = NewSuccinctMatcherGroup(d);
  auto m = NewMphMatcherGroup(d);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_TRUE(m.has_value()) << m.error().Text();
  return {s ? *s : nullptr, m ? *m : nullptr};
}

TEST(RouterMatcherTest, DomainFullAndKeywordRecordsInBothMatchers) {
  // The raw string keeps both backslashes and the text format turns them into one, so the
  // expression ends in an escaped dot and net.
  auto d = sites(R"(entry { country_code: "t"
      domain { type: RootDomain value: "example.com" }
      domain { type: Full value: "exact.org" }
      domain { type: Plain value: "ADS" }
      domain { type: Regex value: "^tr[0-9]+\\.net$" } })");
  auto [s, m] = build(d);
  ASSERT_TRUE(s && m);
  struct row {
    const char* name;
    bool succinct, mph;
  } rows[] = {
      {"example.com", true, true},      {"a.b.example.com", true, true}, {"badexample.com", false, false},
      {"EXAMPLE.com", true, true},      {"exact.org", true, true},       {"x.exact.org", false, false},
      {"has-ADS-in.it", true, true},    {"has-ads-in.it", false, true},  {"tr12.net", true, true},
      {"other.org", false, false},
  };
  // badexample.com fails because a domain record matches only at a label boundary, and x.exact.org
  // because a full record takes no subdomains. The keyword ADS shows the difference: succinct
  // wants the same case, while mph also finds it in has-ads-in.it.
  for (const auto& r : rows) {
    EXPECT_EQ(s->ApplyDomain(r.name), r.succinct) << "succinct " << r.name;
    EXPECT_EQ(m->ApplyDomain(r.name), r.mph) << "mph " << r.name;
  }
  EXPECT_EQ(s->Count(), 4u);
  EXPECT_EQ(m->Count(), 4u);
  auto n = NewNotDomainMatcher(s);
  EXPECT_FALSE(n->ApplyDomain("example.com"));
  EXPECT_TRUE(n->ApplyDomain("other.org"));
  EXPECT_EQ(n->Count(), 4u);
}

// A names-only list offers its hashed set for a direct look-up, and answers through it as through the virtual
// call, negated too; a list with keyword or regular-expression records offers none.
TEST(RouterMatcherTest, NamesOnlyListsOfferTheirSetAlone) {
  auto names = NewSuccinctMatcherGroup(sites(R"(entry { country_code: "t"
      domain { type: RootDomain value: "example.com" } domain { type: Full value: "exact.org" } })"));
  auto mixed = NewSuccinctMatcherGroup(sites(R"(entry { country_code: "t"
      domain { type: RootDomain value: "example.com" } domain { type: Plain value: "ads" } })"));
  ASSERT_TRUE(names && mixed);
  auto notNames = NewNotDomainMatcher(*names);
  ASSERT_NE((*names)->HashSet(), nullptr);
  EXPECT_FALSE((*names)->HashSetNegated());
  // The negated matcher hands out the same set and only sets its flag, so a caller using the set
  // directly must honour HashSetNegated.
  EXPECT_EQ(notNames->HashSet(), (*names)->HashSet());
  EXPECT_TRUE(notNames->HashSetNegated());
  EXPECT_EQ((*mixed)->HashSet(), nullptr);
  EXPECT_EQ(NewNotDomainMatcher(*mixed)->HashSet(), nullptr);
  // Negating twice gives the same set with the flag cleared again.
  EXPECT_EQ(NewNotDomainMatcher(notNames)->HashSet(), (*names)->HashSet());
  EXPECT_FALSE(NewNotDomainMatcher(notNames)->HashSetNegated());
  for (const char* name : {"example.com", "A.example.COM", "exact.org", "x.exact.org", "other.org"}) {
    // The comparison works as an exclusive or. For other.org the set says false: unnegated, false
    // != false gives false, and negated, false != true gives true.
    for (const auto& m : {*names, notNames})
      EXPECT_EQ(m->HashSet()->Has(name) != m->HashSetNegated(), m->ApplyDomain(name)) << name;
  }
  EXPECT_TRUE(notNames->ApplyDomain("other.org"));
}

TEST(RouterMatcherTest, UnknownTypeIsSkippedBySuccinctAndRefusedByMph) {
  auto d = sites(R"(entry { country_code: "t" domain { type: 7 value: "seven.com" } domain { type: Full value: "a.com" } })");
  auto s = NewSuccinctMatcherGroup(d);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE((*s)->ApplyDomain("a.com"));
  EXPECT_FALSE((*s)->ApplyDomain("seven.com"));
  // The count covers the skipped record too, so it is 2 although one name can match.
  EXPECT_EQ((*s)->Count(), 2u);
  auto m = NewMphMatcherGroup(d);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Text(), "unsupported domain type 7");
  // A type without a name is shown as its number, which is how the 7 gets into the error above.
  EXPECT_EQ(TypeName(7), "7");
  EXPECT_EQ(TypeName(Domain::RootDomain), "Domain");
}

TEST(RouterMatcherTest, BadRecordsFailTheWholeList) {
  auto badRegex = sites(R"(entry { country_code: "t" domain { type: Regex value: "(" } })");
  EXPECT_FALSE(NewSuccinctMatcherGroup(badRegex).has_value());
  EXPECT_FALSE(NewMphMatcherGroup(badRegex).has_value());
  // The empty label between the two dots makes the name invalid, and this one record fails the
  // list instead of being left out.
  auto badDomain = sites(R"(entry { country_code: "t" domain { type: Full value: "a..b" } })");
  auto s = NewSuccinctMatcherGroup(badDomain);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "invalid domain");
}

TEST(RouterMatcherTest, GeoIPRanges) {
  auto ok = cidrs("entry { country_code: \"t\" cidr { ip: \"" + geotest::OctalBytes({10, 0, 0, 1}) +
                  "\" prefix: 8 } cidr { ip: \"" +
                  geotest::OctalBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}) + "\" prefix: 128 } }");
  auto m = NewGeoIPMatcher(ok);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_TRUE((*m)->Match(*IP::Parse("10.0.0.0")));
  EXPECT_TRUE((*m)->Match(*IP::Parse("10.255.255.255")));
  EXPECT_FALSE((*m)->Match(*IP::Parse("11.0.0.0")));
  EXPECT_FALSE((*m)->Match(*IP::Parse("1.2.3.4")));
  EXPECT_TRUE((*m)->Match(*IP::Parse("::ffff:1.2.3.4")));
  EXPECT_EQ((*m)->Count(), 2u);
  auto n = NewNotIPMatcher(*m);
  EXPECT_TRUE(n->Match(*IP::Parse("1.2.3.4")));
  EXPECT_EQ(n->Count(), 2u);

  // Five bytes are neither an IPv4 address (4) nor an IPv6 one (16).
  auto five = cidrs("entry { country_code: \"t\" cidr { ip: \"" + geotest::OctalBytes({1, 2, 3, 4, 5}) +
                    "\" prefix: 8 } }");
  auto f = NewGeoIPMatcher(five);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text().rfind("error when loading GeoIP: invalid IP: ", 0), 0u);

  // Four address bytes allow a prefix of at most 32, so 33 is refused as a range although the
  // address itself is valid.
  auto wide = cidrs("entry { country_code: \"t\" cidr { ip: \"" + geotest::OctalBytes({1, 2, 3, 4}) + "\" prefix: 33 } }");
  auto w = NewGeoIPMatcher(wide);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Text().rfind("error when loading GeoIP: not valid ipcidr range", 0), 0u) << w.error().Text();
}

}  // namespace
}  // namespace korvel::router
