/*
 * Checks a rule line on its way from text to verdict: ParseRulePayload cuts it into type, payload,
 * target and params, parseLine turns it into a rule or an error, and Match holds that rule against
 * metadata. Most tests are tables of lines with the expected outcome, looped over with the line
 * printed on failure, so a new case is usually a new row. Further tests cover the wildcard matcher
 * on its own, the resolve callback that address rules may call, the logging of a regex that gives
 * up, and the table of keywords and type names. Rules and metadata are built anew inside the
 * tests, so the tests need no order among themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "korvel/component/wildcard/wildcard.h"
#include "korvel/rules/common/ip.h"
#include "tests/korvel/rules/rules_support.h"
#include "tests/support/log_lines.h"

namespace korvel::rules {
namespace {

using testing::meta;
using testing::parseLine;
using testing::toHost;
using testing::toIP;

// Joins n single ports with slashes, counting up from 1000: ports(3) is "1000/1001/1002". Each
// port is a range of its own, so n is also the number of ranges, which lets the IN-PORT rows sit
// on either side of the limit, 28 accepted and 29 refused.
std::string ports(int n) {
  std::string s;
  // The slash goes before every port but the first; a leading or trailing one would add an empty
  // element to the list.
  for (int i = 0; i < n; ++i) s += (i ? "/" : "") + std::to_string(1000 + i);
  return s;
}

// Builds a NOT rule that holds a NOT rule and so on, with a DOMAIN rule at the core. nestedNot(2)
// is "NOT,((NOT,((DOMAIN,a.test)))),DIRECT"; with 0 levels it is the plain DOMAIN line.
std::string nestedNot(int levels) {
  std::string s = "DOMAIN,a.test";
  // Two pairs of parentheses per level: the outer one encloses the payload, the inner one the
  // single rule in it.
  for (int i = 0; i < levels; ++i) s = "NOT,((" + s + "))";
  // The target is added once, after the wrapping, because only the outermost rule of a line
  // carries one.
  return s + ",DIRECT";
}

// Pins the cutting alone, before any rule is built, so even a line such as "DOMAIN" with nothing
// behind it gives a result here. The type comes back in upper case and the payload keeps its case.
// A regex payload keeps its own commas, as in {1,3}, and a logic payload loses the spaces between
// its parts. With only two parts, MATCH and NOT take the second as the target, while DOMAIN takes
// it as the payload.
TEST(RuleLine, CutsLinesIntoTheirParts) {
  struct Case {
    std::string line;
    bool target;
    RulePayload want;
  } cases[] = {
      {"match,DIRECT", true, {"MATCH", "", "DIRECT", {}}},
      {"MATCH,DIRECT", false, {"MATCH", "", "DIRECT", {}}},
      {"domain-suffix,Video.TEST,Proxy", true, {"DOMAIN-SUFFIX", "Video.TEST", "Proxy", {}}},
      {"IP-CIDR,1.2.3.0/24,no-resolve", false, {"IP-CIDR", "1.2.3.0/24", "", {"no-resolve"}}},
      {"IP-CIDR,1.2.3.0/24,DIRECT,no-resolve,src", true, {"IP-CIDR", "1.2.3.0/24", "DIRECT", {"no-resolve", "src"}}},
      {R"(DOMAIN-REGEX,^a{1,3}\.test$,DIRECT)", true, {"DOMAIN-REGEX", R"(^a{1,3}\.test$)", "DIRECT", {}}},
      {R"(DOMAIN-REGEX,^a{1,3}\.test$,DIRECT)", false, {"DOMAIN-REGEX", R"(^a{1,3}\.test$,DIRECT)", "", {}}},
      {"AND, ((DOMAIN,a.test), (NETWORK,TCP)), DIRECT", true,
       {"AND", "((DOMAIN,a.test),(NETWORK,TCP))", "DIRECT", {}}},
      {"NOT,DIRECT", true, {"NOT", "", "DIRECT", {}}},
      {"DOMAIN", true, {"DOMAIN", "", "", {}}},
      {"\tDOMAIN ,a.test", true, {"\tDOMAIN", "a.test", "", {}}},
  };
  for (const auto& c : cases) {
    auto got = ParseRulePayload(c.line, c.target);
    EXPECT_EQ(got.Type, c.want.Type) << c.line;
    EXPECT_EQ(got.Payload, c.want.Payload) << c.line;
    EXPECT_EQ(got.Target, c.want.Target) << c.line;
    EXPECT_EQ(got.Params, c.want.Params) << c.line;
  }
}

// Runs whole lines through parseLine and pins what the rule reports or the exact error. The type
// can differ from the keyword: IP-CIDR with the src param builds SrcIPCIDR, and IP-CIDR6 builds
// IPCIDR even for an IPv4 prefix. Logic rules report a payload put together from their built
// children, so AND with or without the outer parentheses gives the same "((Domain,a.test) &&
// (Network,tcp))", and a child's no-resolve does not show in it. Nesting is tried at 31 levels,
// which builds, and at 33, which fails.
TEST(RuleLine, BuildsEachKindOrNamesTheFault) {
  struct Case {
    std::string line;
    std::string type;  // RuleType text, or empty when the line must fail
    std::string payloadOrError;
    // Given only where the line ends in another target; rows that must fail never compare it.
    std::string target = "DIRECT";
  } cases[] = {
      {"match,DIRECT", "Match", ""},
      {"DOMAIN,,DIRECT", "", "missing subsequent parameters: DOMAIN"},
      {"domain-suffix,Video.TEST,Proxy", "DomainSuffix", "video.test", "Proxy"},
      {"DOMAIN,Video.Test,DIRECT", "Domain", "video.test"},
      {"DOMAIN-WILDCARD,*.Video.test,DIRECT", "DomainWildcard", "*.video.test"},
      {R"(DOMAIN-REGEX,^a{1,3}\.test$,DIRECT)", "DomainRegex", R"(^a{1,3}\.test$)"},
      {"DOMAIN-REGEX,(unclosed,DIRECT", "", "error parsing regexp: missing closing parenthesis at offset 9"},
      {"IP-CIDR,10.0.0.1/8,DIRECT", "IPCIDR", "10.0.0.1/8"},
      {"IP-CIDR6,10.0.0.0/8,DIRECT", "IPCIDR", "10.0.0.0/8"},
      {"IP-CIDR,10.0.0.0/8,DIRECT,src", "SrcIPCIDR", "10.0.0.0/8"},
      {"SRC-IP-CIDR,fd00::1/8,DIRECT", "SrcIPCIDR", "fd00::1/8"},
      {"IP-CIDR,10.0.0.0/33,DIRECT", "", "payloadRule error"},
      {"IP-SUFFIX,0.0.0.7/8,DIRECT", "IPSuffix", "0.0.0.7/8"},
      {"SRC-IP-SUFFIX,0.0.0.7/8,DIRECT", "SrcIPSuffix", "0.0.0.7/8"},
      {"IP-SUFFIX,7/8,DIRECT", "", "payloadRule error"},
      {"GEOIP,LAN,DIRECT", "GeoIP", "lan"},
      {"GEOIP,lan,DIRECT,src", "SrcGeoIP", "lan"},
      {"DST-PORT,80/443/8000-8080,DIRECT", "DstPort", "80/443/8000-8080"},
      {"DST-PORT,*,DIRECT", "", "payloadRule error"},
      {"DST-PORT,abc,DIRECT", "", "payloadRule error, invalid range: abc"},
      {"SRC-PORT,70000,DIRECT", "", "payloadRule error, invalid range: 70000"},
      {"IN-PORT," + ports(28) + ",DIRECT", "InPort", ports(28)},
      {"IN-PORT," + ports(29) + ",DIRECT", "",
       "payloadRule error, intRanges error, too many ranges to use, maximum support 28 ranges"},
      {"DSCP,46,DIRECT", "DSCP", "46"},
      {"DSCP,10-64,DIRECT", "", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,300,DIRECT", "", "DSCP couldn't be negative or exceed 63"},
      {"DSCP,x,DIRECT", "", "parse DSCP rule fail: invalid range: x"},
      {"NETWORK,udp,DIRECT", "Network", "udp"},
      {"NETWORK,ALL,DIRECT", "", "unsupported network type, only TCP/UDP"},
      {"PROCESS-NAME,Chrome.EXE,DIRECT", "ProcessName", "Chrome.EXE"},
      {"PROCESS-PATH-REGEX,(,DIRECT", "", "error parsing regexp: missing closing parenthesis at offset 1"},
      {"UID,1000,DIRECT", "", "uid rule not support this platform"},
      {"IN-TYPE,socks/http,DIRECT", "InType", "SOCKS/HTTP"},
      {"IN-TYPE,http//socks,DIRECT", "", "in type couldn't be empty"},
      {"IN-TYPE,FOO,DIRECT", "", "unknown type: FOO"},
      {"IN-USER,alice/ bob,DIRECT", "InUser", "alice/ bob"},
      {"IN-USER,alice/,DIRECT", "", "in user couldn't be empty"},
      {"IN-NAME,/x,DIRECT", "", "in name couldn't be empty"},
      {"FOO,bar,DIRECT", "", "unsupported rule type: FOO"},
      {"RULE-SET,ads,REJECT,src", "RuleSet", "ads", "REJECT"},
      // Logic rules and their generated payloads.
      {"AND,((DOMAIN,a.test),(NETWORK,TCP)),DIRECT", "AND", "((Domain,a.test) && (Network,tcp))"},
      {"AND,(DOMAIN,a.test),(NETWORK,TCP),DIRECT", "AND", "((Domain,a.test) && (Network,tcp))"},
      {"AND, ((DOMAIN,a.test), (NETWORK,TCP)), DIRECT", "AND", "((Domain,a.test) && (Network,tcp))"},
      {"OR,((DOMAIN,a.test),(DOMAIN,b.test)),DIRECT", "OR", "((Domain,a.test) || (Domain,b.test))"},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,UDP)),DIRECT", "AND",
       "((OR,((Domain,a.test) || (Domain,b.test))) && (Network,udp))"},
      {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(DST-PORT,443)),DIRECT", "AND", "((IPCIDR,10.0.0.0/8) && (DstPort,443))"},
      {R"(AND,((DOMAIN-REGEX,^(a|b)\.test$),(NETWORK,TCP)),DIRECT)", "AND",
       R"(((DomainRegex,^(a|b)\.test$) && (Network,tcp)))"},
      {"AND,(),DIRECT", "AND", "()"},
      {"NOT,((DOMAIN,a.test)),DIRECT", "NOT", "(!(Domain,a.test))"},
      {"NOT,((DOMAIN,a.test),(DOMAIN,b.test)),DIRECT", "", "not rule must contain one rule"},
      {"AND,(DOMAIN,a.test,DIRECT", "", "payload format error"},
      {"AND,((DOMAIN,a.test),DIRECT", "", "format error is missing )"},
      {"AND,(DOMAIN,a.test)),(X),DIRECT", "", "missing '('"},
      {"AND,((),(DOMAIN,a.test)),DIRECT", "", "[] format is error"},
      {"OR,((MATCH),(DOMAIN,a.test)),DIRECT", "", "unsupported rule type [MATCH] on logic rule"},
      {"AND,((SUB-RULE,(DOMAIN,a.test))),DIRECT", "", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND,((DOMAIN,a.test),(DST-PORT,abc)),DIRECT", "", "payloadRule error, invalid range: abc"},
      {"SUB-RULE,(NETWORK,TCP),set1", "SubRules", "(NETWORK,TCP)", "set1"},
      {"SUB-RULE,NETWORK,TCP,set1", "", "Sub-Rule rule must contain one rule"},
      {nestedNot(31), "NOT", ""},
      {nestedNot(33), "", "logic rules nest deeper than 32 levels"},
  };
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    if (c.type.empty()) {
      // An ASSERT leaves the whole test, so the first line that builds against expectation also
      // ends the rows after it. It has to stop here, since the next check reads an error that a
      // built rule does not have.
      ASSERT_FALSE(r) << c.line << " built " << (r ? (*r)->Payload() : "");
      EXPECT_EQ(r.error().Text(), c.payloadOrError) << c.line;
      continue;
    }
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    EXPECT_EQ(constant::String((*r)->RuleType()), c.type) << c.line;
    // An empty expectation means the payload is not compared, which spares the 31-level NOT row
    // from spelling out its long text. Match is the exception: its payload really is empty and is
    // checked as such.
    if (!c.payloadOrError.empty() || c.type == "Match") {
      EXPECT_EQ((*r)->Payload(), c.payloadOrError) << c.line;
    }
    EXPECT_EQ((*r)->Adapter(), c.target) << c.line;
    // Only a rule set names a provider.
    EXPECT_EQ((*r)->ProviderNames(),
              c.type == "RuleSet" ? std::vector<std::string>{c.payloadOrError} : std::vector<std::string>{})
        << c.line;
  }
}

// Patterns must cover the whole name, so "a*b*c" rejects "abcX". A star may stand for nothing or
// run across dots, a question mark takes exactly one character, and case counts. The last row has
// no "b" to find in 64 times "a": a matcher that tried each placement of the four "a" would go
// through 635376 of them before giving up.
TEST(RuleLine, WildcardPatterns) {
  static const std::string manyA(64, 'a');
  struct Case {
    std::string_view pattern, name;
    bool want;
  } cases[] = {
      {"*.video.test", "a.b.video.test", true}, {"*.video.test", "video.test", false},
      {"?.test", "a.test", true},               {"?.test", "ab.test", false},
      {"a*b*c", "aXbYc", true},                 {"a*b*c", "abc", true},
      {"a*b*c", "abcX", false},                 {"a*", "a", true},
      {"*", "", true},                          {"", "", true},
      {"", "a", false},                         {"A*", "a", false},
      {"*a*a*a*a*b", manyA, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wildcard::Match(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
}

// Each row parses a line and matches it against metadata made for that row. The rows also pin the
// edges: DOMAIN lowers its own text but not the host, so "VIDEO.test" misses; a reversed range
// 8080-8000 still covers 8042; an empty AND matches and an empty OR does not.
TEST(RuleLine, MatchesOfTheSimpleKinds) {
  using MetaFn = std::function<std::shared_ptr<constant::Metadata>()>;
  auto net = [](constant::NetWork n) {
    return [n] {
      auto m = meta();
      m->NetWork = n;
      return m;
    };
  };
  auto port = [](uint16_t p) {
    return [p] {
      auto m = meta();
      m->DstPort = p;
      return m;
    };
  };
  auto inType = [](constant::Type t) {
    return [t] {
      auto m = meta();
      m->Type = t;
      return m;
    };
  };
  // Gives the metadata two different names to show which one a rule reads: the DOMAIN rows expect
  // the sniffed y.test, the DOMAIN-WILDCARD rows the original x.test.
  auto sniffed = [] {
    auto m = toHost("x.test");
    m->SniffHost = "y.test";
    return m;
  };
  struct Case {
    std::string line;
    // A function instead of ready metadata, so that rows sharing a maker such as sniffed still get
    // an object of their own.
    MetaFn m;
    bool want;
  } cases[] = {
      {"DOMAIN,Video.Test,DIRECT", [] { return toHost("video.test"); }, true},
      {"DOMAIN,Video.Test,DIRECT", [] { return toHost("VIDEO.test"); }, false},
      {"DOMAIN,y.test,DIRECT", sniffed, true},
      {"DOMAIN,x.test,DIRECT", sniffed, false},
      {"DOMAIN-WILDCARD,x.*,DIRECT", sniffed, true},
      {"DOMAIN-WILDCARD,y.*,DIRECT", sniffed, false},
      {"DOMAIN-SUFFIX,test,DIRECT", [] { return toHost("a.test"); }, true},
      {"DOMAIN-SUFFIX,test,DIRECT", [] { return toHost("test"); }, true},
      {"DOMAIN-SUFFIX,test,DIRECT", [] { return toHost("atest"); }, false},
      {"DOMAIN-KEYWORD,dEo,DIRECT", [] { return toHost("video.test"); }, true},
      {"DOMAIN-KEYWORD,deo,DIRECT", [] { return toHost(""); }, false},
      {R"(DOMAIN-REGEX,^VIDEO\.test$,DIRECT)", [] { return toHost("video.test"); }, true},
      {R"(DOMAIN-REGEX,(?<=vid)eo,DIRECT)", [] { return toHost("video.test"); }, true},
      {"IP-CIDR,10.0.0.1/8,DIRECT", [] { return toIP("10.200.0.1"); }, true},
      {"IP-CIDR,10.0.0.1/8,DIRECT", [] { return toIP("11.0.0.1"); }, false},
      {"IP-CIDR6,10.0.0.0/8,DIRECT", [] { return toIP("10.1.1.1"); }, true},
      {"IP-CIDR,10.0.0.0/8,DIRECT", [] { return toIP("::ffff:10.1.1.1"); }, false},
      {"IP-CIDR,fe80::/10,DIRECT", [] { return toIP("fe80::1%eth0"); }, true},
      {"IP-CIDR,10.0.0.0/8,DIRECT", meta, false},
      {"IP-SUFFIX,0.0.0.7/8,DIRECT", [] { return toIP("1.2.3.7"); }, true},
      {"IP-SUFFIX,0.0.0.7/8,DIRECT", [] { return toIP("7.2.3.8"); }, false},
      {"IP-SUFFIX,1.2.3.4/32,DIRECT", [] { return toIP("1.2.3.4"); }, true},
      {"IP-SUFFIX,1.2.3.4/32,DIRECT", [] { return toIP("1.2.3.5"); }, false},
      {"IP-SUFFIX,0.0.0.1/4,DIRECT", [] { return toIP("9.9.9.17"); }, true},
      {"IP-SUFFIX,0.0.0.1/4,DIRECT", [] { return toIP("9.9.9.2"); }, false},
      {"IP-SUFFIX,0.0.1.2/12,DIRECT", [] { return toIP("5.5.0.2"); }, false},
      {"IP-SUFFIX,0.0.1.2/12,DIRECT", [] { return toIP("5.5.241.2"); }, true},
      {"IP-SUFFIX,0.0.0.0/0,DIRECT", [] { return toIP("5.5.5.5"); }, true},
      {"IP-SUFFIX,0.0.0.7/8,DIRECT", [] { return toIP("::7"); }, false},
      {"IP-SUFFIX,::7/8,DIRECT", [] { return toIP("2001:db8::7"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("192.168.1.1"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("::1"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("0.0.0.0"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("::"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("::ffff:10.1.2.3"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("169.254.0.9"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("239.1.1.1"); }, true},
      {"GEOIP,LAN,DIRECT", [] { return toIP("8.8.8.8"); }, false},
      {"GEOIP,LAN,DIRECT", [] { return toIP("2001:db8::1"); }, false},
      {"DST-PORT,80/443/8000-8080,DIRECT", port(80), true},
      {"DST-PORT,80/443/8000-8080,DIRECT", port(443), true},
      {"DST-PORT,80/443/8000-8080,DIRECT", port(8000), true},
      {"DST-PORT,80/443/8000-8080,DIRECT", port(8080), true},
      {"DST-PORT,80/443/8000-8080,DIRECT", port(81), false},
      {"DST-PORT,8080-8000,DIRECT", port(8042), true},
      {"DST-PORT,8080-8000,DIRECT", port(8081), false},
      {"NETWORK,udp,DIRECT", net(constant::NetWork::UDP), true},
      {"NETWORK,udp,DIRECT", net(constant::NetWork::TCP), false},
      {"IN-TYPE,socks/http,DIRECT", inType(constant::Type::SOCKS4), true},
      {"IN-TYPE,socks/http,DIRECT", inType(constant::Type::SOCKS5), true},
      {"IN-TYPE,socks/http,DIRECT", inType(constant::Type::HTTP), true},
      {"IN-TYPE,socks/http,DIRECT", inType(constant::Type::TUN), false},
      {"AND,(),DIRECT", meta, true},
      {"OR,(),DIRECT", meta, false},
      {"NOT,((DOMAIN,a.test)),DIRECT", [] { return toHost("b.test"); }, true},
      {"NOT,((DOMAIN,a.test)),DIRECT", [] { return toHost("a.test"); }, false},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,UDP)),DIRECT",
       [] {
         auto m = toHost("b.test");
         m->NetWork = constant::NetWork::UDP;
         return m;
       },
       true},
      {"AND,((OR,((DOMAIN,a.test),(DOMAIN,b.test))),(NETWORK,UDP)),DIRECT", [] { return toHost("b.test"); }, false},
  };
  constant::RuleMatchHelper none;
  for (const auto& c : cases) {
    auto r = parseLine(c.line);
    ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
    auto m = c.m();
    auto [hit, target] = (*r)->Match(m, none);
    EXPECT_EQ(hit, c.want) << c.line << " for " << m->String();
    // The target is compared on a hit only; what Match returns beside a miss is left open.
    if (hit) {
      EXPECT_EQ(target, "DIRECT") << c.line;
    }
  }
}

// Covers the mark and the inbound user and name, which the table above leaves out. Both helpers
// use the parsed rule without checking it, so they may only be given lines that build.
TEST(RuleLine, DscpAndInboundNames) {
  constant::RuleMatchHelper none;
  auto dscp = [&](std::string_view line, uint8_t v) {
    auto m = meta();
    m->DSCP = v;
    return (*parseLine(line))->Match(m, none).first;
  };
  EXPECT_TRUE(dscp("DSCP,46,DIRECT", 46));
  EXPECT_FALSE(dscp("DSCP,46,DIRECT", 45));
  EXPECT_TRUE(dscp("DSCP,*,DIRECT", 12)) << "a lone star matches every mark";
  // The name defaults to empty for the IN-USER lines; the IN-NAME lines pass an empty user
  // instead, so a hit can come only from the field the rule is meant to read.
  auto user = [&](std::string_view line, std::string u, std::string name = {}) {
    auto m = meta();
    m->InUser = std::move(u);
    m->InName = std::move(name);
    return (*parseLine(line))->Match(m, none).first;
  };
  EXPECT_TRUE(user("IN-USER,alice/bob,DIRECT", "bob"));
  EXPECT_FALSE(user("IN-USER,alice,DIRECT", "Alice")) << "user names are case-sensitive";
  EXPECT_TRUE(user("IN-NAME,DEFAULT-MIXED/edge,DIRECT", "", "edge"));
  EXPECT_FALSE(user("IN-NAME,DEFAULT-MIXED,DIRECT", "", "default-mixed"));
}

// Counts how often a match calls ResolveIP. Rules on the destination address ask once, unless
// no-resolve or src is given; source address rules and rules that need no address do not ask.
// Params are case-sensitive, so NO-RESOLVE is not recognized and the rule still asks.
TEST(RuleLine, AddressRulesAskForResolutionUnlessTold) {
  int asked = 0;
  constant::RuleMatchHelper h;
  // The callback only counts and fills in no address, so the match result says nothing here and is
  // dropped.
  h.ResolveIP = [&] { ++asked; };
  struct Case {
    std::string line;
    int asks;
  } cases[] = {
      {"IP-CIDR,10.0.0.0/8,DIRECT", 1},           {"IP-CIDR,10.0.0.0/8,DIRECT,NO-RESOLVE", 1},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", 0}, {"IP-CIDR,10.0.0.0/8,DIRECT,src", 0},
      {"SRC-IP-CIDR,10.0.0.0/8,DIRECT", 0},        {"IP-SUFFIX,0.0.0.1/8,DIRECT", 1},
      {"SRC-IP-SUFFIX,0.0.0.1/8,DIRECT", 0},       {"GEOIP,lan,DIRECT", 1},
      {"GEOIP,lan,DIRECT,no-resolve", 0},          {"DOMAIN,a.test,DIRECT", 0},
      {"DST-PORT,80,DIRECT", 0},                   {"MATCH,DIRECT", 0},
  };
  for (const auto& c : cases) {
    // One helper serves all rows and its callback holds this counter by reference, so without the
    // reset the counts would add up from row to row.
    asked = 0;
    auto r = parseLine(c.line);
    ASSERT_TRUE(r) << c.line;
    (void)(*r)->Match(toHost("a.test"), h);
    EXPECT_EQ(asked, c.asks) << c.line;
  }
}

// A regex that hits its matching limit counts as no match, and the rule stays usable: "aaaa" still
// matches afterwards. Both failing matches go through the same rule, so the second shows that the
// log line is not repeated.
TEST(RuleLine, RegexMatchOverTheLimitIsNoMatchAndLoggedOnce) {
  tarvolen::test::logLines logs;
  auto r = parseLine(R"(DOMAIN-REGEX,^(a+)+$,DIRECT)");
  ASSERT_TRUE(r);
  constant::RuleMatchHelper none;
  // The nested repeat can split 40 times "a" into groups in 2^39 ways, and the final "b" makes
  // each of them fail, which drives a backtracking match over its limit.
  std::string host(40, 'a');
  host += 'b';
  EXPECT_FALSE((*r)->Match(toHost(host), none).first);
  EXPECT_FALSE((*r)->Match(toHost(host), none).first);
  EXPECT_TRUE((*r)->Match(toHost("aaaa"), none).first);
  ASSERT_TRUE(logs.WaitFor(tarvolen::test::startsWith("[Rule] DomainRegex")));
  // WaitFor returns at the first matching line; the pause gives a wrongly repeated one time to
  // arrive before the lines are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  size_t n = 0;
  for (const auto& l : logs.Lines()) n += l.starts_with("[Rule] DomainRegex");
  EXPECT_EQ(n, 1u);
}

// Every rule type has its keywords and its display name; a type without a row does not compile.
TEST(RuleKeywords, EveryTypeWithItsKeywordAndName) {
  // Compared as a list, so the order of the rows counts as well as their content. IP-CIDR and
  // IP-CIDR6 share one type, which is why 36 keywords stand for 35 types.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"DOMAIN", "Domain"},
      {"DOMAIN-SUFFIX", "DomainSuffix"},
      {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"DOMAIN-REGEX", "DomainRegex"},
      {"DOMAIN-WILDCARD", "DomainWildcard"},
      {"GEOSITE", "GeoSite"},
      {"GEOIP", "GeoIP"},
      {"SRC-GEOIP", "SrcGeoIP"},
      {"IP-ASN", "IPASN"},
      {"SRC-IP-ASN", "SrcIPASN"},
      {"IP-CIDR", "IPCIDR"},
      {"IP-CIDR6", "IPCIDR"},
      {"SRC-IP-CIDR", "SrcIPCIDR"},
      {"IP-SUFFIX", "IPSuffix"},
      {"SRC-IP-SUFFIX", "SrcIPSuffix"},
      {"SRC-PORT", "SrcPort"},
      {"DST-PORT", "DstPort"},
      {"IN-PORT", "InPort"},
      {"DSCP", "DSCP"},
      {"IN-USER", "InUser"},
      {"IN-NAME", "InName"},
      {"IN-TYPE", "InType"},
      {"PROCESS-NAME", "ProcessName"},
      {"PROCESS-PATH", "ProcessPath"},
      {"PROCESS-NAME-REGEX", "ProcessNameRegex"},
      {"PROCESS-PATH-REGEX", "ProcessPathRegex"},
      {"PROCESS-NAME-WILDCARD", "ProcessNameWildcard"},
      {"PROCESS-PATH-WILDCARD", "ProcessPathWildcard"},
      {"RULE-SET", "RuleSet"},
      {"NETWORK", "Network"},
      {"UID", "Uid"},
      {"SUB-RULE", "SubRules"},
      {"MATCH", "Match"},
      {"AND", "AND"},
      {"OR", "OR"},
      {"NOT", "NOT"},
  };
  std::vector<std::pair<std::string, std::string>> got;
  std::set<constant::RuleType> types;
  for (const auto& k : RuleKeywords()) {
    got.emplace_back(std::string(k.keyword), std::string(constant::String(k.type)));
    types.insert(k.type);
  }
  EXPECT_EQ(got, want);
  // The set drops the doubled type, so its size equals the number of types only if each has at
  // least one keyword. Count is the end marker and not a type, hence its name "Unknown".
  EXPECT_EQ(types.size(), constant::kRuleTypeCount);
  EXPECT_EQ(constant::String(constant::RuleType::Count), "Unknown");
}

}  // namespace
}  // namespace korvel::rules
