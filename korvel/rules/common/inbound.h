// The rules that test how the connection came in or what it carries, and the catch-all: NETWORK, IN-TYPE,
// IN-USER, IN-NAME, MATCH; and UID, which this platform refuses.
#pragma once

#include "korvel/constant/network.h"
#include "korvel/constant/type.h"
#include "korvel/rules/common/base.h"

namespace korvel::rules::common {

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork n, std::string target) : network_(n), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string target_;
};
// "TCP" or "UDP" in any case; else "unsupported network type, only TCP/UDP".
Result<RulePtr> NewNetworkType(std::string_view payload, std::string target);

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string payload, std::string target)
      : types_(std::move(types)), payload_(std::move(payload)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string payload_, target_;  // payload in upper case
};
Result<RulePtr> NewInType(std::string_view payload, std::string target);

// IN-USER and IN-NAME: one of the names, exactly.
class InNamed final : public Base {
 public:
  InNamed(constant::RuleType tp, std::vector<std::string> names, std::string payload, std::string target)
      : tp_(tp), names_(std::move(names)), payload_(std::move(payload)), target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return tp_; }

 private:
  constant::RuleType tp_;
  std::vector<std::string> names_;
  std::string payload_, target_;
};
Result<RulePtr> NewInUser(std::string_view payload, std::string target);
Result<RulePtr> NewInName(std::string_view payload, std::string target);

class MatchAll final : public Base {
 public:
  explicit MatchAll(std::string target) : target_(std::move(target)) {}
  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr&, const RuleMatchHelper&) const override { return {true, target_}; }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }

 private:
  std::string target_;
};
RulePtr NewMatch(std::string target);

// Always "uid rule not support this platform".
Result<RulePtr> NewUid(std::string_view payload, std::string target);

}  // namespace korvel::rules::common
