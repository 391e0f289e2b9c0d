// g++ 12 misreads the coroutine frame allocator of Asio awaitables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "korvel/rules/parser.h"

#include "korvel/common/base/format.h"
#include "korvel/rules/common/domain.h"
#include "korvel/rules/common/geo.h"
#include "korvel/rules/common/inbound.h"
#include "korvel/rules/common/ip.h"
#include "korvel/rules/common/port.h"
#include "korvel/rules/common/process.h"
#include "korvel/rules/logic/logic.h"

namespace korvel::rules {
namespace {

using constant::RulePtr;
using constant::RuleType;
using namespace common;

template <class T>
Result<RulePtr> up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}

ParseRuleFunc self() {
  return [](std::string tp, std::string payload, std::string target, std::vector<std::string> params,
            SubRulesPtr subRules, int depth) {
    return ParseRule(std::move(tp), std::move(payload), std::move(target), std::move(params), std::move(subRules),
                     depth);
  };
}

}  // namespace

Task<Result<RulePtr>> ParseRule(std::string tp, std::string payload, std::string target,
                                std::vector<std::string> params, SubRulesPtr subRules, int depth) {
  if (tp != "MATCH" && payload.empty()) co_return Fail(Sprintf("missing subsequent parameters: %s", tp));
  auto flags = ParseParams(params);
  if (tp == "DOMAIN") co_return NewDomain(payload, target);
  if (tp == "DOMAIN-SUFFIX") co_return NewDomainSuffix(payload, target);
  if (tp == "DOMAIN-KEYWORD") co_return NewDomainKeyword(payload, target);
  if (tp == "DOMAIN-WILDCARD") co_return NewDomainWildcard(payload, target);
  if (tp == "DOMAIN-REGEX") co_return NewDomainRegex(payload, target);
  if (tp == "GEOSITE") {
    auto op = NewGEOSITE(payload, target);
    co_return up(co_await std::move(op));
  }
  if (tp == "GEOIP" || tp == "SRC-GEOIP") {
    bool fixed = tp == "SRC-GEOIP";
    auto op = NewGEOIP(payload, target, fixed || flags.src, fixed || flags.noResolve);
    co_return up(co_await std::move(op));
  }
  if (tp == "IP-ASN" || tp == "SRC-IP-ASN") {
    bool fixed = tp == "SRC-IP-ASN";
    auto op = NewIPASN(payload, target, fixed || flags.src, fixed || flags.noResolve);
    co_return co_await std::move(op);
  }
  if (tp == "IP-CIDR" || tp == "IP-CIDR6" || tp == "SRC-IP-CIDR") {
    bool fixed = tp == "SRC-IP-CIDR";
    co_return NewIPCIDR(payload, target,
                        {WithIPCIDRSourceIP(fixed || flags.src), WithIPCIDRNoResolve(fixed || flags.noResolve)});
  }
  if (tp == "IP-SUFFIX" || tp == "SRC-IP-SUFFIX") {
    bool fixed = tp == "SRC-IP-SUFFIX";
    co_return NewIPSuffix(payload, target, fixed || flags.src, fixed || flags.noResolve);
  }
  if (tp == "DST-PORT") co_return NewPort(payload, target, RuleType::DstPort);
  if (tp == "SRC-PORT") co_return NewPort(payload, target, RuleType::SrcPort);
  if (tp == "IN-PORT") co_return NewPort(payload, target, RuleType::InPort);
  if (tp == "DSCP") co_return NewDSCP(payload, target);
  if (tp == "NETWORK") co_return NewNetworkType(payload, target);
  if (tp == "PROCESS-NAME") co_return NewProcess(payload, target, RuleType::ProcessName);
  if (tp == "PROCESS-PATH") co_return NewProcess(payload, target, RuleType::ProcessPath);
  if (tp == "PROCESS-NAME-REGEX") co_return NewProcess(payload, target, RuleType::ProcessNameRegex);
  if (tp == "PROCESS-PATH-REGEX") co_return NewProcess(payload, target, RuleType::ProcessPathRegex);
  if (tp == "PROCESS-NAME-WILDCARD") co_return NewProcess(payload, target, RuleType::ProcessNameWildcard);
  if (tp == "PROCESS-PATH-WILDCARD") co_return NewProcess(payload, target, RuleType::ProcessPathWildcard);
  if (tp == "UID") co_return NewUid(payload, target);
  if (tp == "IN-TYPE") co_return NewInType(payload, target);
  if (tp == "IN-USER") co_return NewInUser(payload, target);
  if (tp == "IN-NAME") co_return NewInName(payload, target);
  if (tp == "MATCH") co_return NewMatch(target);
  // Rule sets come with the rule providers.
  if (tp == "RULE-SET") co_return Fail(Sprintf("rule type RULE-SET is not supported yet: %s", payload));
  if (tp == "AND" || tp == "OR" || tp == "NOT" || tp == "SUB-RULE") {
    Task<Result<RulePtr>> op = tp == "AND"   ? logic::NewAND(payload, target, self(), depth)
                               : tp == "OR"  ? logic::NewOR(payload, target, self(), depth)
                               : tp == "NOT" ? logic::NewNOT(payload, target, self(), depth)
                                             : logic::NewSubRule(payload, target, subRules, self(), depth);
    co_return co_await std::move(op);
  }
  co_return Fail(Sprintf("unsupported rule type: %s", tp));
}

}  // namespace korvel::rules
