/*
 * Builds rules from their text lines and checks the messages, the order, the wrapping and the
 * matching of the result. The input passes through three steps in a fixed order: rule providers
 * first, then the sub-rule sets, then the main list, which is given the results of both. One table
 * pins the error texts, and the later tests look at the built rules themselves. The provider test
 * also loads the rules into the tunnel and empties it again, since matching a rule set depends on
 * that shared state.
 */
#include <gtest/gtest.h>

#include "korvel/config/raw.h"
#include "korvel/config/rules.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/metadata.h"
#include "korvel/tunnel/tunnel.h"

namespace korvel::config {
namespace {

using Lines = std::vector<std::string>;
using Sets = std::map<std::string, Lines>;

// Rules only look at the names of the proxies.
ProxyMap proxies() {
  // The pointers may be null because a target is only looked up by its name among the keys.
  ProxyMap m;
  for (const char* name : {"DIRECT", "REJECT", "GLOBAL", "proxy-a"}) m[name] = nullptr;
  return m;
}

// The sub-rule sets, then the main list over them, as the parse runs them; "" when both pass.
std::string parseAll(const Sets& sets, const Lines& rules) {
  // The steps stop at the first error and return its text, so a case with both sets and rules
  // reports the sets first.
  auto raw = DefaultRawConfig();
  raw.SubRules = sets;
  raw.Rule = rules;
  auto px = proxies();
  auto providers = parseRuleProviders(raw);
  if (!providers) return providers.error().Text();
  auto subRules = parseSubRules(raw, px, *providers);
  if (!subRules) return subRules.error().Text();
  auto built = parseRules(raw.Rule, px, *providers, *subRules, "rules");
  if (!built) return built.error().Text();
  // No line may be dropped silently: each accepted line gives one rule.
  EXPECT_EQ(built->size(), rules.size());
  return "";
}

// Errors name the list and the position from 0, so "sub-rules[s][1]" is the second line of set s.
// The name of a set is a valid target only in a SUB-RULE line; under another kind it is looked up
// among the proxies and refused.
TEST(ConfigRules, LinesAndSubRulesAreCheckedWithTheirMessages) {
  const Sets tcpSet{{"tcp-set", {"NETWORK,tcp,DIRECT"}}};
  // Several texts are allowed because a loop may be entered from different sets. With a naming b,
  // and b and c naming each other, a walk from a reports a->b->c->b, while one from b reports
  // b->c->b.
  struct Case {
    const char* name;
    Sets sets;
    Lines rules;
    std::vector<std::string> want;  // any one of these; empty text = success
  } cases[] = {
      {"match alone", {}, {"MATCH"}, {"rules[0] [MATCH] error: format invalid"}},
      {"two parts", {}, {"MATCH,DIRECT", "DOMAIN,a.test"}, {"rules[1] [DOMAIN,a.test] error: format invalid"}},
      {"match with target, extra parts ignored", {}, {"MATCH,REJECT,whatever"}, {""}},
      {"fourth part is a parameter", {}, {"IP-CIDR, 10.0.0.0/8 , proxy-a ,no-resolve"}, {""}},
      {"and payload with inner comma", {}, {"AND,((DOMAIN,a.test),(NETWORK,tcp)),proxy-a"}, {""}},
      {"lower-case kind", {}, {"domain-suffix,a.test,DIRECT", "match,GLOBAL"}, {""}},
      {"targets are exact", {}, {"DOMAIN,a.test,direct"}, {"rules[0] [DOMAIN,a.test,direct] error: proxy [direct] not found"}},
      {"sub-rule name under another kind",
       tcpSet,
       {"DOMAIN,a.test,tcp-set"},
       {"rules[0] [DOMAIN,a.test,tcp-set] error: proxy [tcp-set] not found"}},
      {"sub-rule line to a known set", tcpSet, {"SUB-RULE,(DOMAIN,a.test),tcp-set"}, {""}},
      {"sub-rule line to an unknown set",
       tcpSet,
       {"SUB-RULE,(DOMAIN,a.test),other"},
       {"rules[0] [SUB-RULE,(DOMAIN,a.test),other] error: sub-rule [other] not found"}},
      {"rule set without provider", {}, {"RULE-SET,ads,REJECT"}, {"rules[0] [RULE-SET,ads,REJECT] error: rule set [ads] not found"}},
      {"unknown kind", {}, {"FOO,bar,DIRECT"}, {"rules[0] [FOO,bar,DIRECT] error: unsupported rule type: FOO"}},
      {"builder message",
       {},
       {"NOT,((DOMAIN,a.test),(DOMAIN,b.test)),DIRECT"},
       {"rules[0] [NOT,((DOMAIN,a.test),(DOMAIN,b.test)),DIRECT] error: not rule must contain one rule"}},
      {"bad line inside a sub-rule", {{"s", {"MATCH,DIRECT", "MATCH"}}}, {}, {"sub-rules[s][1] [MATCH] error: format invalid"}},
      {"empty sub-rule name", {{"", {"MATCH,DIRECT"}}}, {}, {"sub-rule name is empty"}},
      {"sets naming each other",
       {{"x", {"SUB-RULE,(NETWORK,tcp),y"}}, {"y", {"SUB-RULE,(NETWORK,udp),x"}}},
       {},
       {"sub-rule error: circular references [x->y->x]", "sub-rule error: circular references [y->x->y]"}},
      {"set naming itself",
       {{"x", {"DOMAIN,a.test,DIRECT", "SUB-RULE,(NETWORK,tcp),x"}}},
       {},
       {"sub-rule error: circular references [x->x]"}},
      {"loop below the start",
       {{"a", {"SUB-RULE,(NETWORK,tcp),b"}}, {"b", {"SUB-RULE,(NETWORK,tcp),c"}}, {"c", {"SUB-RULE,(NETWORK,udp),b"}}},
       {},
       {"sub-rule error: circular references [a->b->c->b]", "sub-rule error: circular references [b->c->b]",
        "sub-rule error: circular references [c->b->c]"}},
      {"sub-rule line naming a proxy",
       {{"x", {"DOMAIN,a.test,DIRECT", "SUB-RULE,(NETWORK,tcp),REJECT"}}},
       {},
       {"sub-rule[1:x] error: [REJECT] not found"}},
      {"sets sharing a target",
       {{"a", {"SUB-RULE,(NETWORK,tcp),c", "SUB-RULE,(NETWORK,udp),b"}},
        {"b", {"SUB-RULE,(NETWORK,tcp),c"}},
        {"c", {"MATCH,DIRECT"}}},
       {"SUB-RULE,(DOMAIN,a.test),a"},
       {""}},
  };
  for (const auto& c : cases) {
    auto got = parseAll(c.sets, c.rules);
    // The case name and the text received are printed, as a failed search alone would show
    // neither.
    EXPECT_TRUE(std::find(c.want.begin(), c.want.end(), got) != c.want.end()) << c.name << ": got \"" << got << "\"";
  }
}

// The providers' entries are built (classical lines through the rule parser) and the rule sets find them by
// name in the tunnel once it holds them; a bad entry stops the step with its own error.
TEST(ConfigRules, RuleProvidersAreBuiltAndFeedTheirRuleSets) {
  auto raw = DefaultRawConfig();
  auto none = parseRuleProviders(raw);
  // Having no providers is a normal result with an empty mapping, not an error.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Builds a provider's mapping the way the document would give it. The payload key is added only
  // when there are lines, so an empty payload means an absent key.
  auto entry = [](std::initializer_list<std::pair<const char*, const char*>> kv, std::vector<std::string> payload) {
    structure::Value::Map m;
    for (auto& [k, v] : kv) m.push_back(structure::Value::Entry{structure::Value(k), structure::Value(v)});
    structure::Value::List lines;
    for (auto& l : payload) lines.push_back(structure::Value(l));
    if (!payload.empty()) m.push_back(structure::Value::Entry{structure::Value("payload"), structure::Value(lines)});
    return structure::Value(std::move(m));
  };
  raw.RuleProvider["ads"] = entry({{"type", "inline"}, {"behavior", "domain"}}, {"+.ads.test"});
  raw.RuleProvider["lan"] = entry({{"type", "inline"}, {"behavior", "classical"}},
                                  {"IP-CIDR,10.0.0.0/8", "AND,((NETWORK,tcp),(DOMAIN-KEYWORD,intra))"});
  auto providers = parseRuleProviders(raw);
  ASSERT_TRUE(providers.has_value()) << providers.error().Text();
  ASSERT_EQ(providers->size(), 2u);
  // Both classical lines count as one rule each, although the second holds commas inside its
  // parentheses.
  EXPECT_EQ(providers->at("lan")->Count(), 2);

  auto px = proxies();
  // No sub-rule mapping is passed, which is enough while no line is of the SUB-RULE kind.
  auto rules = parseRules({"RULE-SET,ads,REJECT", "RULE-SET,lan,proxy-a,no-resolve", "MATCH,DIRECT"}, px, *providers,
                          nullptr, "rules");
  ASSERT_TRUE(rules.has_value()) << rules.error().Text();
  // This has to come before the matching below: until the tunnel holds the providers, the two
  // RULE-SET lines have nothing to look in.
  tunnel::UpdateRules(*rules, {}, *providers);
  // Walks the list in order and returns the target of the first rule that matches, or an empty
  // text if none does.
  auto first = [&](std::string host) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    for (const auto& r : *rules)
      if (auto got = r->Match(m, {}); got.first) return got.second;
    return std::string();
  };
  EXPECT_EQ(first("x.ads.test"), "REJECT");
  // The host passes the AND line of lan: it contains "intra", and the fresh metadata passes as
  // tcp. The third host fits neither set and falls through to MATCH.
  EXPECT_EQ(first("intra.example"), "proxy-a");
  EXPECT_EQ(first("other.example"), "DIRECT");
  // The tunnel is process-wide, so it is emptied to keep these rules out of other tests.
  tunnel::UpdateRules({}, {}, {});

  // The two valid entries are still present, yet one bad entry makes the whole step fail.
  raw.RuleProvider["bad"] = entry({{"type", "inline"}, {"behavior", "geo"}}, {});
  auto bad = parseRuleProviders(raw);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported behavior type: geo");
}

// Only the main list is wrapped; its SUB-RULE line reaches the set through the mapping the sets were built into.
TEST(ConfigRules, TopLevelRulesAreWrappedAndReachTheirSets) {
  auto raw = DefaultRawConfig();
  raw.SubRules = {{"by-host", {"DOMAIN,a.test,proxy-a", "MATCH,REJECT"}}};
  auto px = proxies();
  auto subRules = parseSubRules(raw, px, {});
  ASSERT_TRUE(subRules.has_value()) << subRules.error().Text();
  auto top = parseRules({"SUB-RULE,(NETWORK,tcp),by-host", "MATCH,DIRECT"}, px, {}, *subRules, "rules");
  ASSERT_TRUE(top.has_value()) << top.error().Text();
  // The wrapper is what counts hits, as the end of this test shows; the rules inside a set stay
  // bare.
  for (const auto& r : *top) EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  for (const auto& r : (*subRules)->at("by-host")) EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr);
  // Another context name is not the main list, whatever it resembles.
  auto other = parseRules({"MATCH,DIRECT"}, px, {}, *subRules, "rules2");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleWrapper>(other->at(0)), nullptr);

  // The callbacks are filled in because rules may call them while matching; here they resolve
  // nothing and let no pass rule or pending state interfere.
  constant::RuleMatchHelper h;
  h.ResolveIP = [] {};
  h.FindProcess = [] {};
  h.CheckPassRule = [](std::string_view) { return false; };
  h.Pending = [] { return false; };
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "a.test";
  // The target comes from the rule that matched inside the set, so the answer is proxy-a and not
  // the set's name. Any other host reaches the set's MATCH line and gets REJECT.
  EXPECT_EQ(top->at(0)->Match(m, h), std::make_pair(true, std::string("proxy-a")));
  m->Host = "b.test";
  EXPECT_EQ(top->at(0)->Match(m, h), std::make_pair(true, std::string("REJECT")));
  auto wrapped = std::dynamic_pointer_cast<constant::RuleWrapper>(top->at(0));
  // Both matches above went through the same wrapped rule, and both were hits.
  EXPECT_EQ(wrapped->HitCount(), 2u);
}

// Lines of the kinds kept in one block and of the others interleave in the order written, each with its own
// payload and target.
TEST(ConfigRules, MixedListKeepsItsOrder) {
  // Each pair is a line and the expected kind, payload and target joined by blanks. The domain is
  // lowered to a.test, no-resolve is a parameter and not part of the payload, and MATCH has no
  // payload, which leaves two blanks in its text.
  const std::pair<const char*, const char*> lines[] = {
      {"DOMAIN,A.test,proxy-a", "Domain a.test proxy-a"},
      {"DST-PORT,80,DIRECT", "DstPort 80 DIRECT"},
      {"IP-CIDR,10.0.0.0/8,proxy-a,no-resolve", "IPCIDR 10.0.0.0/8 proxy-a"},
      {"DOMAIN-REGEX,^b,REJECT", "DomainRegex ^b REJECT"},
      {"DOMAIN-SUFFIX,a.test,DIRECT", "DomainSuffix a.test DIRECT"},
      {"NETWORK,udp,proxy-a", "Network udp proxy-a"},
      {"SRC-IP-CIDR,192.168.0.0/16,REJECT", "SrcIPCIDR 192.168.0.0/16 REJECT"},
      {"MATCH,GLOBAL", "Match  GLOBAL"},
  };
  Lines text;
  for (const auto& [line, want] : lines) text.push_back(line);
  auto built = parseRules(text, proxies(), {}, nullptr, "rules");
  ASSERT_TRUE(built.has_value()) << built.error().Text();
  ASSERT_EQ(built->size(), std::size(lines));
  // Compares by position, so two rules that swapped places fail even though both were built
  // correctly.
  for (size_t i = 0; i < built->size(); ++i) {
    const auto& r = (*built)[i];
    EXPECT_EQ(std::string(constant::String(r->RuleType())) + " " + r->Payload() + " " + r->Adapter(), lines[i].second);
    EXPECT_NE(std::dynamic_pointer_cast<constant::RuleWrapper>(r), nullptr) << i;
  }
}

// Layers of two sets each naming both sets of the next layer: 2^40 paths, one walk per set.
TEST(ConfigRules, SharedTargetsAreWalkedOnce) {
  auto raw = DefaultRawConfig();
  constexpr int kLayers = 40;
  // Names a set by its layer and its place in the layer, so s0-0 is the first set of the top
  // layer.
  auto name = [](int layer, int k) { return "s" + std::to_string(layer) + "-" + std::to_string(k); };
  for (int layer = 0; layer < kLayers; ++layer)
    for (int k = 0; k < 2; ++k) {
      auto& lines = raw.SubRules[name(layer, k)];
      // The bottom layer names no further sets, which ends every path and leaves the graph free of
      // loops.
      if (layer + 1 == kLayers) {
        lines.push_back("MATCH,DIRECT");
        continue;
      }
      for (int next = 0; next < 2; ++next) lines.push_back("SUB-RULE,(NETWORK,tcp)," + name(layer + 1, next));
    }
  // A walk that followed each path separately would not finish in practical time, so merely
  // returning from this call is part of the check.
  auto ok = parseSubRules(raw, proxies(), {});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  // One loop at the bottom is still found.
  raw.SubRules[name(kLayers - 1, 1)] = {"SUB-RULE,(NETWORK,tcp)," + name(0, 0)};
  // The changed line leads from the last layer back to the first set and closes a loop through all
  // the layers.
  auto loop = parseSubRules(raw, proxies(), {});
  ASSERT_FALSE(loop.has_value());
  // Only the two ends are pinned, because each layer in between can be crossed through either of
  // its sets.
  EXPECT_TRUE(loop.error().Text().starts_with("sub-rule error: circular references [s0-0->")) << loop.error().Text();
  EXPECT_TRUE(loop.error().Text().ends_with("->s0-0]")) << loop.error().Text();
}

}  // namespace
}  // namespace korvel::config
