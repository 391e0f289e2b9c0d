// What a routing rule is, a rule holding many records, and a rule wrapped with statistics and a switch.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "korvel/constant/iface/records.h"
#include "korvel/constant/metadata.h"
#include "korvel/constant/rule_type.h"

namespace korvel::constant {

class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string Adapter() const = 0;
  // Whether the rule matches, and the adapter to use when it does.
  virtual std::pair<bool, std::string> Match(const std::shared_ptr<Metadata>& m, const RuleMatchHelper& h) const = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
};
using RulePtr = std::shared_ptr<Rule>;

class RuleGroup : public Rule {
 public:
  // Number of records held; 0 when unknown.
  virtual int64_t GetRecodeSize() const = 0;
};

class RuleWrapper : public Rule {
 public:
  using Time = std::chrono::system_clock::time_point;
  virtual Time HitAt() const = 0;
  virtual uint64_t HitCount() const = 0;
  virtual bool IsDisabled() const = 0;
  virtual Time MissAt() const = 0;
  virtual uint64_t MissCount() const = 0;
  virtual void SetDisabled(bool disabled) = 0;
  virtual RulePtr Unwrap() const = 0;
};

}  // namespace korvel::constant
