// The matching structures of rule sets: a compact domain set, a merged address range set, or a list of ordinary
// rules. A strategy is filled once (Reset, Insert each entry, FinishInsert) and then only read, by any number of
// connection tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/provider/provider.h"

namespace korvel::cidr {
class IpCidrSet;
}

namespace korvel::rules::provider {

namespace cp = constant::provider;
using MetadataPtr = std::shared_ptr<constant::Metadata>;
using constant::RuleMatchHelper;
using constant::RulePtr;
using ByteSink = std::function<Error(std::span<const uint8_t>)>;

// Builds one rule of a classical set, to its end, from its type (upper case), payload and parameters.
using ClassicalParse =
    std::function<Result<RulePtr>(std::string tp, std::string payload, std::vector<std::string> params)>;

class ruleStrategy {
 public:
  virtual ~ruleStrategy() = default;
  virtual cp::RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual void FinishInsert() = 0;
  // A refused entry is logged and skipped.
  virtual void Insert(std::string_view rule) = 0;
  virtual bool Match(const MetadataPtr& m, const RuleMatchHelper& h) const = 0;
  virtual void Reset() = 0;
};
using StrategyPtr = std::shared_ptr<ruleStrategy>;

// The strategies that the binary rule-set format can hold.
class mrsRuleStrategy : public ruleStrategy {
 public:
  // The stored entries as text, until visit returns false; nothing without a set.
  virtual void DumpMrs(const std::function<bool(std::string_view)>& visit) const = 0;
  // Takes the set's binary form from the front of body (advanced past it) and the stored count.
  virtual Error FromMrs(std::span<const uint8_t>& body, int64_t count) = 0;
  virtual Error WriteMrs(const ByteSink& sink) const = 0;
};

class domainStrategy;
class ipcidrStrategy;

StrategyPtr NewDomainStrategy();
StrategyPtr NewIPCidrStrategy();
StrategyPtr NewClassicalStrategy(ClassicalParse parse);
// An empty strategy of the behavior; parse is used by the classical one only.
StrategyPtr newStrategy(cp::RuleBehavior behavior, const ClassicalParse& parse);

// The prefix set of an ipcidr strategy (null for any other strategy, or before its set is built).
std::shared_ptr<const cidr::IpCidrSet> ToIpCidr(const ruleStrategy& s);

}  // namespace korvel::rules::provider
