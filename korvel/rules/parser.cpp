/*
 * Turns the separated parts of a rule line into a rule object by way of one constant table, which
 * holds the keywords and the constructor of each rule type. ParseRule and TryParseRuleNow look up
 * the row, pack the parts into a ruleLine and call the row's constructor; the latter serves just
 * the rows that need no awaiting. Small adapters bring the differing constructors to one of two
 * signatures. Logic rules are handed ParseRule as their parse function, so nested lines pass
 * through the same table. Static assertions check the table's shape at compile time.
 */
#include "korvel/rules/parser.h"

#include <array>

#include "korvel/common/base/format.h"
#include "korvel/rules/common/domain.h"
#include "korvel/rules/common/geo.h"
#include "korvel/rules/common/inbound.h"
#include "korvel/rules/common/ip.h"
#include "korvel/rules/common/port.h"
#include "korvel/rules/common/process.h"
#include "korvel/rules/logic/logic.h"
#include "korvel/rules/provider/rule_set.h"

namespace korvel::rules {
namespace {

using constant::RulePtr;
using constant::RuleType;
using namespace common;

// Widens a pointer to a particular rule class to RulePtr and passes an error on unchanged. It
// serves the constructors whose result is not already a Result<RulePtr>.
template <class T>
Result<RulePtr> up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

// The lambda captures nothing, so a logic rule's coroutine can hold it for as long as it likes. It
// must pass depth through, or the nesting limit would start afresh at each level.
ParseRuleFunc self() {
  return [](std::string tp, std::string payload, std::string target, std::vector<std::string> params,
            SubRulesPtr subRules, int depth) {
    return ParseRule(std::move(tp), std::move(payload), std::move(target), std::move(params), std::move(subRules),
                     depth);
  };
}

// The parts of one line a kind is built from.
struct ruleLine {
  std::string payload, target;
  ParamFlags flags;
  // Read by the SUB-RULE adapter alone; depth below is read by that one and the AND, OR and NOT
  // adapters.
  SubRulesPtr subRules;
  int depth;
};
using builder = Task<Result<RulePtr>> (*)(ruleLine);
using immediateBuilder = Result<RulePtr> (*)(ruleLine&);

// One row per rule type, in the enum's order: the line keywords and the constructor; for the kinds that wait
// for nothing (no geodata, no nested lines) also the constructor as a plain call.
struct keywordRow {
  RuleType type;
  // A type with one keyword leaves the second entry empty, and the lookups skip empty entries.
  std::array<std::string_view, 2> keywords;
  // Takes the line by value, because a coroutine may still be suspended when the caller's line is
  // gone. The plain call below finishes before it returns and can work on a reference.
  builder build;
  immediateBuilder now = nullptr;
};

// For constructors that need just payload and target; parameters on such a line have no effect.
template <auto New>
Result<RulePtr> simple(ruleLine& l) {
  return New(l.payload, l.target);
}
// MATCH has no use for a payload, which is why the empty-payload checks below exempt it.
Result<RulePtr> match(ruleLine& l) { return NewMatch(l.target); }
Task<Result<RulePtr>> geosite(ruleLine l) {
  auto op = NewGEOSITE(l.payload, l.target);
  co_return up(co_await std::move(op));
}
// The provider is found by name at match time.
Result<RulePtr> ruleSet(ruleLine& l) {
  return RulePtr(provider::NewRuleSet(std::move(l.payload), std::move(l.target), l.flags.src, l.flags.noResolve));
}
Task<Result<RulePtr>> subRule(ruleLine l) {
  auto op = logic::NewSubRule(std::move(l.payload), std::move(l.target), l.subRules, self(), l.depth);
  co_return co_await std::move(op);
}
template <RuleType T>
Result<RulePtr> port(ruleLine& l) {
  return NewPort(l.payload, l.target, T);
}
template <RuleType T>
Result<RulePtr> process(ruleLine& l) {
  return NewProcess(l.payload, l.target, T);
}
// The source forms fix "src" and "no-resolve" on.
template <bool Src>
Task<Result<RulePtr>> geoip(ruleLine l) {
  auto op = NewGEOIP(l.payload, l.target, Src || l.flags.src, Src || l.flags.noResolve);
  co_return up(co_await std::move(op));
}
template <bool Src>
Task<Result<RulePtr>> ipasn(ruleLine l) {
  auto op = NewIPASN(l.payload, l.target, Src || l.flags.src, Src || l.flags.noResolve);
  co_return co_await std::move(op);
}
template <bool Src>
Result<RulePtr> ipcidr(ruleLine& l) {
  // IP-CIDR with just "no-resolve" passes false and true here, while SRC-IP-CIDR passes true and
  // true whatever its parameters say.
  return NewIPCIDR(l.payload, l.target,
                   {WithIPCIDRSourceIP(Src || l.flags.src), WithIPCIDRNoResolve(Src || l.flags.noResolve)});
}
template <bool Src>
Result<RulePtr> ipsuffix(ruleLine& l) {
  return NewIPSuffix(l.payload, l.target, Src || l.flags.src, Src || l.flags.noResolve);
}
// The constructor's default for depth is not part of its pointer type, so depth has to be given
// explicitly here, as it must be anyway for nested lines.
template <Task<Result<RulePtr>> (*New)(std::string, std::string, ParseRuleFunc, int)>
Task<Result<RulePtr>> logical(ruleLine l) {
  auto op = New(std::move(l.payload), std::move(l.target), self(), l.depth);
  co_return co_await std::move(op);
}

// A row of a kind built by a plain call.
constexpr keywordRow now(RuleType type, std::array<std::string_view, 2> keywords, immediateBuilder b) {
  return {type, keywords, nullptr, b};
}

// A new rule type needs its row at the position of its enum value. Rows written through now()
// leave build null; the braced ones leave now null and are awaited.
constexpr keywordRow kRows[] = {
    now(RuleType::Domain, {"DOMAIN"}, &simple<&NewDomain>),
    now(RuleType::DomainSuffix, {"DOMAIN-SUFFIX"}, &simple<&NewDomainSuffix>),
    now(RuleType::DomainKeyword, {"DOMAIN-KEYWORD"}, &simple<&NewDomainKeyword>),
    now(RuleType::DomainRegex, {"DOMAIN-REGEX"}, &simple<&NewDomainRegex>),
    now(RuleType::DomainWildcard, {"DOMAIN-WILDCARD"}, &simple<&NewDomainWildcard>),
    {RuleType::GEOSITE, {"GEOSITE"}, &geosite},
    {RuleType::GEOIP, {"GEOIP"}, &geoip<false>},
    {RuleType::SrcGEOIP, {"SRC-GEOIP"}, &geoip<true>},
    {RuleType::IPASN, {"IP-ASN"}, &ipasn<false>},
    {RuleType::SrcIPASN, {"SRC-IP-ASN"}, &ipasn<true>},
    now(RuleType::IPCIDR, {"IP-CIDR", "IP-CIDR6"}, &ipcidr<false>),
    now(RuleType::SrcIPCIDR, {"SRC-IP-CIDR"}, &ipcidr<true>),
    now(RuleType::IPSuffix, {"IP-SUFFIX"}, &ipsuffix<false>),
    now(RuleType::SrcIPSuffix, {"SRC-IP-SUFFIX"}, &ipsuffix<true>),
    now(RuleType::SrcPort, {"SRC-PORT"}, &port<RuleType::SrcPort>),
    now(RuleType::DstPort, {"DST-PORT"}, &port<RuleType::DstPort>),
    now(RuleType::InPort, {"IN-PORT"}, &port<RuleType::InPort>),
    now(RuleType::DSCP, {"DSCP"}, &simple<&NewDSCP>),
    now(RuleType::InUser, {"IN-USER"}, &simple<&NewInUser>),
    now(RuleType::InName, {"IN-NAME"}, &simple<&NewInName>),
    now(RuleType::InType, {"IN-TYPE"}, &simple<&NewInType>),
    now(RuleType::ProcessName, {"PROCESS-NAME"}, &process<RuleType::ProcessName>),
    now(RuleType::ProcessPath, {"PROCESS-PATH"}, &process<RuleType::ProcessPath>),
    now(RuleType::ProcessNameRegex, {"PROCESS-NAME-REGEX"}, &process<RuleType::ProcessNameRegex>),
    now(RuleType::ProcessPathRegex, {"PROCESS-PATH-REGEX"}, &process<RuleType::ProcessPathRegex>),
    now(RuleType::ProcessNameWildcard, {"PROCESS-NAME-WILDCARD"}, &process<RuleType::ProcessNameWildcard>),
    now(RuleType::ProcessPathWildcard, {"PROCESS-PATH-WILDCARD"}, &process<RuleType::ProcessPathWildcard>),
    now(RuleType::RuleSet, {"RULE-SET"}, &ruleSet),
    now(RuleType::Network, {"NETWORK"}, &simple<&NewNetworkType>),
    now(RuleType::Uid, {"UID"}, &simple<&NewUid>),
    {RuleType::SubRules, {"SUB-RULE"}, &subRule},
    now(RuleType::MATCH, {"MATCH"}, &match),
    {RuleType::AND, {"AND"}, &logical<&logic::NewAND>},
    {RuleType::OR, {"OR"}, &logical<&logic::NewOR>},
    {RuleType::NOT, {"NOT"}, &logical<&logic::NewNOT>},
};

constexpr bool rowsInEnumOrder() {
  for (size_t i = 0; i < std::size(kRows); ++i)
    if (kRows[i].type != static_cast<RuleType>(i) || kRows[i].keywords[0].empty()) return false;
  return true;
}
// The order check below looks just at the rows present, so a type added at the end of the enum
// without a row would slip past it; the count catches that.
static_assert(std::size(kRows) == constant::kRuleTypeCount, "one row per rule type");
static_assert(rowsInEnumOrder(), "rows in the enum's order, each with its keyword");
// Equal nullness means a row has both constructors or neither. ParseRule relies on this: when now
// is null it calls build without a further test.
constexpr bool rowsBuildOneWay() {
  for (const auto& r : kRows)
    if ((r.build == nullptr) == (r.now == nullptr)) return false;
  return true;
}
static_assert(rowsBuildOneWay(), "each row builds either by a plain call or as a coroutine");

// The comparison is exact, so a lower-case keyword finds nothing. Skipping empty entries keeps an
// empty tp from matching the unused second keyword of a row.
const keywordRow* findRow(std::string_view keyword) {
  for (const auto& r : kRows)
    for (auto k : r.keywords)
      if (!k.empty() && k == keyword) return &r;
  return nullptr;
}

}  // namespace

// Second keywords follow directly after the first of their row, so IP-CIDR6 comes right after
// IP-CIDR. The views refer to string literals and stay valid.
std::vector<RuleKeyword> RuleKeywords() {
  std::vector<RuleKeyword> out;
  for (const auto& r : kRows)
    for (auto k : r.keywords)
      if (!k.empty()) out.push_back({k, r.type});
  return out;
}

Task<Result<RulePtr>> ParseRule(std::string tp, std::string payload, std::string target,
                                std::vector<std::string> params, SubRulesPtr subRules, int depth) {
  const keywordRow* row = findRow(tp);
  // Tested before the unknown-type error, so an unknown keyword with an empty payload is reported
  // as missing its parameters.
  if ((!row || row->type != RuleType::MATCH) && payload.empty())
    co_return Fail(Sprintf("missing subsequent parameters: %s", tp));
  if (!row) co_return Fail(Sprintf("unsupported rule type: %s", tp));
  ruleLine line{std::move(payload), std::move(target), ParseParams(params), std::move(subRules), depth};
  if (row->now) co_return row->now(line);
  auto op = row->build(std::move(line));
  co_return co_await std::move(op);
}

std::optional<Result<RulePtr>> TryParseRuleNow(std::string& tp, std::string& payload, std::string& target,
                                               std::vector<std::string>& params) {
  const keywordRow* row = findRow(tp);
  if ((!row || row->type != RuleType::MATCH) && payload.empty())
    return Fail(Sprintf("missing subsequent parameters: %s", tp));
  if (!row) return Fail(Sprintf("unsupported rule type: %s", tp));
  // This return must stay ahead of the moves below: the caller goes on to hand the same strings to
  // ParseRule. After a row has been built here, payload and target are spent.
  if (!row->now) return std::nullopt;
  // No sets and depth 0 are enough, since the adapters that read those two fields all belong to
  // coroutine rows.
  ruleLine line{std::move(payload), std::move(target), ParseParams(params), nullptr, 0};
  return row->now(line);
}

}  // namespace korvel::rules
