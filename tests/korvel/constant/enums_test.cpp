/*
 * Checks the text forms of the constant enumerations in both directions. String, MarshalJSON and
 * MarshalYAML turn a value into text, and values outside an enumeration, made by a cast, must give
 * a fallback text. UnmarshalText, UnmarshalJSON and UnmarshalYAML write into an out parameter and
 * return an error that tests true on failure, so EXPECT_FALSE around a decoder means that it
 * succeeded. The variables are reused from one call to the next, so an expected value can depend
 * on the calls before it. ParseType stands apart: it matches exact keywords and returns a result
 * instead of filling a parameter.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "korvel/constant/adapter_type.h"
#include "korvel/constant/dns.h"
#include "korvel/constant/network.h"
#include "korvel/constant/rule_type.h"
#include "korvel/constant/tun.h"
#include "korvel/constant/type.h"

namespace korvel::constant {
namespace {

// Casts without a range check, which is how the tests reach numbers that no enumerator names.
template <class E>
E of(int64_t v) {
  return static_cast<E>(v);
}

TEST(Enumerations, TextsAndFallbacks) {
  EXPECT_EQ(String(AdapterType::Direct), "Direct");
  EXPECT_EQ(String(AdapterType::URLTest), "URLTest");
  EXPECT_EQ(String(AdapterType::Naive), "Naive");
  // The lookup has to guard both ends: 34 is too large and -1 would index before the start of a
  // table.
  EXPECT_EQ(String(of<AdapterType>(34)), "Unknown");
  EXPECT_EQ(String(of<AdapterType>(-1)), "Unknown");

  EXPECT_EQ(String(Type::SOCKS5), "Socks5");
  EXPECT_EQ(String(Type::SHADOWSOCKS), "ShadowSocks");
  EXPECT_EQ(String(Type::INNER), "Inner");
  EXPECT_EQ(String(of<Type>(20)), "Unknown");

  // The fallback text differs by enumeration: "invalid" here, "Unknown" or "unknown" for others,
  // and "dual" for DNSPrefer. Sharing one fallback would change the output.
  EXPECT_EQ(String(NetWork::ALLNet), "all");
  EXPECT_EQ(String(of<NetWork>(3)), "invalid");
  EXPECT_EQ(boost::json::serialize(MarshalJSON(of<NetWork>(3))), "\"invalid\"");

  EXPECT_EQ(String(AddrType::DomainName), "DomainName");
  EXPECT_EQ(String(static_cast<AddrType>(2)), "Unknown");

  EXPECT_EQ(String(DNSMode::Mapping), "redir-host");
  EXPECT_EQ(String(DNSMode::Hosts), "hosts");
  EXPECT_EQ(String(of<DNSMode>(4)), "unknown");
  EXPECT_EQ(String(of<DNSPrefer>(7)), "dual");
  EXPECT_EQ(boost::json::serialize(MarshalJSON(of<DNSPrefer>(7))), "\"dual\"");
  EXPECT_EQ(String(FilterMode::Rule), "rule");
  EXPECT_EQ(String(of<FilterMode>(3)), "unknown");
  EXPECT_EQ(String(TUNStack::GVisor), "gVisor");
  EXPECT_EQ(String(of<TUNStack>(3)), "unknown");

  EXPECT_EQ(String(RuleType::GEOSITE), "GeoSite");
  EXPECT_EQ(String(RuleType::SrcGEOIP), "SrcGeoIP");
  EXPECT_EQ(String(RuleType::ProcessPathWildcard), "ProcessPathWildcard");
  EXPECT_EQ(String(RuleType::MATCH), "Match");
  EXPECT_EQ(String(RuleType::NOT), "NOT");
  EXPECT_EQ(String(of<RuleType>(35)), "Unknown");
}

TEST(Enumerations, CaseInsensitiveDecoding) {
  DNSPrefer p = DNSPrefer::IPv4Only;
  EXPECT_FALSE(UnmarshalText("IPv6-Prefer", p));
  EXPECT_EQ(p, DNSPrefer::IPv6Prefer);
  EXPECT_FALSE(UnmarshalText("auto", p));  // unlisted: dual, no error
  EXPECT_EQ(p, DNSPrefer::DualStack);

  DNSMode m = DNSMode::FakeIP;
  EXPECT_FALSE(UnmarshalText("Redir-Host", m));
  EXPECT_EQ(m, DNSMode::Mapping);
  // String gives "hosts" for DNSMode::Hosts, yet decoding that text is refused, so this value can
  // be written but not read back.
  auto err = UnmarshalText("Hosts", m);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid mode");
  EXPECT_EQ(m, DNSMode::Mapping);  // unchanged on failure
  // Unicode lower-casing: U+0130 lower-cases to "i", the Kelvin sign to "k".
  EXPECT_FALSE(UnmarshalText("FA\xE2\x84\xAA" "E-\xC4\xB0P", m));
  // The literal above is split after \xAA because a hex escape takes in every hex digit that
  // follows, and the next letter, E, is one.
  EXPECT_EQ(m, DNSMode::FakeIP);

  FilterMode f = FilterMode::BlackList;
  EXPECT_FALSE(UnmarshalText("WhiteList", f));
  EXPECT_EQ(f, FilterMode::WhiteList);
  EXPECT_EQ(UnmarshalText("greylist", f).Text(), "invalid mode");
  EXPECT_EQ(f, FilterMode::WhiteList);

  TUNStack s = TUNStack::Mixed;
  EXPECT_FALSE(UnmarshalText("GVISOR", s));
  EXPECT_EQ(s, TUNStack::GVisor);
  EXPECT_EQ(String(s), "gVisor");
  EXPECT_EQ(UnmarshalText("lwip", s).Text(), "invalid tun stack");
  // Empty text is an error here, not a request for a default stack.
  EXPECT_EQ(UnmarshalText("", s).Text(), "invalid tun stack");
  EXPECT_EQ(s, TUNStack::GVisor);
}

TEST(Enumerations, JSONAndYAMLForms) {
  DNSMode m = DNSMode::Normal;
  EXPECT_FALSE(UnmarshalJSON(boost::json::parse("\"FAKE-IP\""), m));
  EXPECT_EQ(m, DNSMode::FakeIP);
  // A JSON number is refused even though an enumerator may have that number; the decoder wants a
  // string, and m keeps its earlier value.
  EXPECT_TRUE(UnmarshalJSON(boost::json::parse("1"), m));
  EXPECT_EQ(m, DNSMode::FakeIP);
  EXPECT_EQ(boost::json::serialize(MarshalJSON(DNSMode::Hosts)), "\"hosts\"");

  TUNStack s = TUNStack::GVisor;
  EXPECT_FALSE(UnmarshalYAML(YAML::Load("System"), s));
  EXPECT_EQ(s, TUNStack::System);
  // A YAML sequence is refused even when its one element is a valid name; the node itself has to
  // be a scalar.
  EXPECT_TRUE(UnmarshalYAML(YAML::Load("[system]"), s));
  EXPECT_EQ(MarshalYAML(TUNStack::Mixed).Scalar(), "Mixed");

  FilterMode f = FilterMode::BlackList;
  EXPECT_EQ(UnmarshalYAML(YAML::Load("rules"), f).Text(), "invalid mode");
  EXPECT_FALSE(UnmarshalYAML(YAML::Load("RULE"), f));
  EXPECT_EQ(f, FilterMode::Rule);

  EXPECT_EQ(boost::json::serialize(MarshalJSON(Type::INNER)), "\"Inner\"");
}

TEST(ParseType, ExactKeywords) {
  EXPECT_EQ(ParseType("TUN").value(), Type::TUN);
  EXPECT_EQ(ParseType("SOCKS5").value(), Type::SOCKS5);
  EXPECT_EQ(ParseType("INNER").value(), Type::INNER);
  // These inputs miss by letter case, by being empty or by a trailing space. "Socks5" is what
  // String prints for Type::SOCKS5, so that output cannot be fed back to ParseType.
  for (const char* bad : {"tun", "Socks5", "", "HTTP "}) {
    auto r = ParseType(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), std::string("unknown type: ") + bad);
  }
}

}  // namespace
}  // namespace korvel::constant
