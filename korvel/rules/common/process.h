// The six process rules: the owning program's name or path, compared plainly (case folded), by regular
// expression or by wildcard. They ask the connection to look its process up.
#pragma once

#include <optional>

#include "korvel/rules/common/base.h"
#include "korvel/rules/common/domain.h"

namespace korvel::rules::common {

class Process final : public Base {
 public:
  Process(std::string payload, std::string target, constant::RuleType tp, std::optional<limitedRegex> re);

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return tp_; }

 private:
  std::string payload_, target_;
  std::string lowered_;  // wildcard kinds compare in lower case
  constant::RuleType tp_;
  std::optional<limitedRegex> re_;
};

// tp: one of ProcessName, ProcessPath and their Regex and Wildcard variants.
Result<RulePtr> NewProcess(std::string_view payload, std::string target, constant::RuleType tp);

}  // namespace korvel::rules::common
