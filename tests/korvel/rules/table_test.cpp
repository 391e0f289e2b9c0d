/*
 * Holds the rules made by table::Builder to the answers of the ordinary rule parser. A rule is run
 * against a fixed list of connections, and its type, payload, target, hits, lookups and provider
 * names are flattened into one string, so a single comparison covers them. A builder made with
 * true returns rules inside a RuleWrapper, whose hit and miss counts must also agree with the
 * usual wrapper. Lines the builder does not take give null and belong to the parser, and its rules
 * must stay usable after the builder is gone.
 */
#include <gtest/gtest.h>

#include "korvel/rules/table/table.h"
#include "korvel/rules/wrapper/wrapper.h"
#include "tests/korvel/rules/rules_support.h"

namespace korvel::rules {
namespace {

using testing::meta;
using testing::parseLine;
using testing::toHost;
using testing::toIP;
using MetaPtr = std::shared_ptr<constant::Metadata>;

constant::RulePtr addLine(table::Builder& b, std::string_view line) {
  auto p = ParseRulePayload(line, true);
  return b.TryAdd(p.Type, p.Payload, p.Target, p.Params);
}

// Every connection the lines below are tried against.
std::vector<MetaPtr> connections() {
  // Built anew on each call, so one rule's run cannot leave changes in the metadata of the next.
  std::vector<MetaPtr> out;
  // xa.test ends in a.test without a dot before it, so a suffix rule must refuse it.
  for (const char* host : {"a.test", "x.a.test", "xa.test", "test", "A.TEST", "video.example", "", "b.c.example"})
    out.push_back(toHost(host));
  auto sniffed = toHost("a.test");
  sniffed->SniffHost = "video.example";
  out.push_back(sniffed);
  for (const char* ip : {"10.1.2.3", "11.0.0.1", "::ffff:10.1.2.3", "fe80::1%eth0", "2001:db8::9", "2001:db9::1"})
    out.push_back(toIP(ip));
  auto src = toHost("a.test");
  src->SrcIP = *IP::Parse("192.168.7.7");
  out.push_back(src);
  out.push_back(meta());
  return out;
}

// Every answer of a rule for the connections, with the lookups it asked for.
std::string answers(const constant::Rule& r) {
  int asked = 0;
  constant::RuleMatchHelper h;
  // Counts the request and sets no address, so each connection is tested with what it came with.
  h.ResolveIP = [&] { ++asked; };
  std::string out = std::string(constant::String(r.RuleType())) + " [" + r.Payload() + "] -> " + r.Adapter() + ":";
  for (const auto& m : connections()) {
    auto [hit, target] = r.Match(m, h);
    out += hit ? " " + target : " -";
  }
  out += " asked " + std::to_string(asked);
  for (const auto& name : r.ProviderNames()) out += " provider " + name;
  return out;
}

TEST(RuleTable, RulesAnswerAsTheParsersDo) {
  const char* lines[] = {
      "DOMAIN,A.Test,proxy-a",
      "DOMAIN-SUFFIX,a.TEST,DIRECT",
      "DOMAIN-SUFFIX,test,a group with a long name",
      "DOMAIN-KEYWORD,EXAM,DIRECT",
      "DOMAIN-WILDCARD,*.c.example,REJECT",
      "domain,video.example,DIRECT,ignored",
      "IP-CIDR,10.0.0.1/8,proxy-a",
      "IP-CIDR,10.0.0.0/8,proxy-a,no-resolve",
      "IP-CIDR,10.0.0.0/8,proxy-a,NO-RESOLVE",
      "IP-CIDR,192.168.0.0/16,proxy-a,src",
      "SRC-IP-CIDR,192.168.0.0/16,DIRECT",
      "IP-CIDR6,2001:db8::/32,DIRECT",
      "IP-CIDR,::ffff:10.0.0.0/104,DIRECT",
      "IP-CIDR,fe80::/10,DIRECT",
      "IP-CIDR,0.0.0.0/0,DIRECT",
      "IP-CIDR,::/0,DIRECT",
  };
  table::Builder plain(false), wrapped(true);
  for (const char* line : lines) {
    auto parsed = parseLine(line);
    ASSERT_TRUE(parsed) << line << ": " << parsed.error().Text();
    auto fromTable = addLine(plain, line);
    ASSERT_NE(fromTable, nullptr) << line;
    EXPECT_EQ(answers(*fromTable), answers(**parsed)) << line;
    EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(fromTable), nullptr) << line;

    // Wrapped: the same answers, counted the same as the parser's rule in the usual wrapper.
    auto w = std::dynamic_pointer_cast<constant::RuleWrapper>(addLine(wrapped, line));
    ASSERT_NE(w, nullptr) << line;
    auto reference = wrapper::NewRuleWrapper(*parsed);
    // Both wrappers go through the same connections once here, which is what makes the counters
    // below comparable; an extra run on just one of them before that would upset them.
    EXPECT_EQ(answers(*w), answers(*reference)) << line;
    EXPECT_EQ(w->HitCount(), reference->HitCount()) << line;
    EXPECT_EQ(w->MissCount(), reference->MissCount()) << line;
    // Two counters stuck at zero would agree as well.
    EXPECT_GT(w->HitCount() + w->MissCount(), 0u) << line;
    EXPECT_EQ(answers(*w->Unwrap()), answers(**parsed)) << line;
    w->SetDisabled(true);
    EXPECT_TRUE(w->IsDisabled());
    for (const auto& m : connections()) EXPECT_FALSE(w->Match(m, {}).first) << line;
  }
  // Other kinds, and payloads the kind refuses, are left to the parser.
  for (const char* line : {"IP-CIDR,10.0.0.0/33,DIRECT", "IP-CIDR,a.test,DIRECT", "IP-CIDR,fe80::%eth0/10,DIRECT",
                           "DOMAIN-REGEX,^a$,DIRECT", "IP-SUFFIX,0.0.0.1/8,DIRECT", "DST-PORT,80,DIRECT",
                           "MATCH,DIRECT", "DOMAIN,,DIRECT", "AND,((DOMAIN,a.test)),DIRECT"})
    EXPECT_EQ(addLine(wrapped, line), nullptr) << line;
}

// A rule kept after its list and builder are gone (a connection still matching, the control interface holding
// the bare rule) keeps its payload and target; a second list built after it (a reload) answers its own names.
TEST(RuleTable, RulesOutliveTheirList) {
  constant::RulePtr kept, bare;
  {
    // The block ends the life of the builder, the list and the wrappers not kept; only the two
    // pointers outside it survive.
    table::Builder b(true);
    std::vector<constant::RulePtr> list;
    for (int i = 0; i < 5000; ++i)
      list.push_back(addLine(b, "DOMAIN-SUFFIX,site" + std::to_string(i) + ".test," + (i % 2 ? "all" : "node")));
    b.Finish();
    // Odd numbers got the target all and even ones node, so 4001 expects all and 4000 expects
    // node.
    kept = list[4001];
    bare = std::dynamic_pointer_cast<constant::RuleWrapper>(list[4000])->Unwrap();
  }
  table::Builder again(true);
  // The same name with the other target: an answer of all here, or of node from the kept rule,
  // would show that the two lists share state.
  auto next = addLine(again, "DOMAIN-SUFFIX,site4001.test,node");
  again.Finish();
  EXPECT_EQ(kept->Match(toHost("x.site4001.test"), {}), std::make_pair(true, std::string("all")));
  EXPECT_EQ(bare->Match(toHost("site4000.test"), {}), std::make_pair(true, std::string("node")));
  EXPECT_EQ(bare->Payload(), "site4000.test");
  EXPECT_EQ(next->Match(toHost("x.site4001.test"), {}), std::make_pair(true, std::string("node")));
}

}  // namespace
}  // namespace korvel::rules
