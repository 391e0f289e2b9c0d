// Port rules (DST-PORT, SRC-PORT, IN-PORT) and the DSCP rule: a value tested against a list of ranges.
#pragma once

#include "korvel/common/utils/ranges.h"
#include "korvel/rules/common/base.h"

namespace korvel::rules::common {

class Port final : public Base {
 public:
  Port(utils::IntRanges<uint16_t> ranges, std::string payload, std::string target, constant::RuleType which)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), target_(std::move(target)), which_(which) {}

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return which_; }

 private:
  utils::IntRanges<uint16_t> ranges_;
  std::string payload_, target_;
  constant::RuleType which_;
};

// which: SrcPort, DstPort or InPort. A lone "*" (no ranges) is "payloadRule error".
Result<RulePtr> NewPort(std::string_view payload, std::string target, constant::RuleType which);

class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<uint8_t> ranges, std::string payload, std::string target)
      : ranges_(std::move(ranges)), payload_(std::move(payload)), target_(std::move(target)) {}

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<uint8_t> ranges_;  // empty: every connection
  std::string payload_, target_;
};

Result<RulePtr> NewDSCP(std::string_view payload, std::string target);

}  // namespace korvel::rules::common
