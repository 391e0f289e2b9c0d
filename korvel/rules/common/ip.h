// The rules that test an address of the connection by its bits: IP-CIDR (and IP-CIDR6), IP-SUFFIX and IP-ASN,
// each with its source variant; and the resolve step that all destination-address rules share.
#pragma once

#include "korvel/common/base/addr.h"
#include "korvel/rules/common/base.h"

namespace korvel::rules::common {

// The address a rule tests: the source, or the destination after asking the connection to resolve it (unless
// the rule must not). Null when that address is not valid.
const IP* TestedIP(const MetadataPtr& m, const RuleMatchHelper& h, bool src, bool noResolve);

class IPCIDR final : public Base {
 public:
  IPCIDR(Prefix prefix, std::string target) : prefix_(std::move(prefix)), target_(std::move(target)) {}

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return prefix_.String(); }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool ShouldResolveIP() const { return !noResolve_; }

 private:
  friend struct IPCIDROption;
  Prefix prefix_;
  std::string target_;
  bool src_ = false;
  bool noResolve_ = false;
};

// Options applied in order once the prefix is read.
struct IPCIDROption {
  enum class Which { SourceIP, NoResolve } which;
  bool on;
  void Apply(IPCIDR& r) const { (which == Which::SourceIP ? r.src_ : r.noResolve_) = on; }
};
inline IPCIDROption WithIPCIDRSourceIP(bool on) { return {IPCIDROption::Which::SourceIP, on}; }
inline IPCIDROption WithIPCIDRNoResolve(bool on) { return {IPCIDROption::Which::NoResolve, on}; }

// "payloadRule error" for a payload that is not a prefix of either family.
Result<RulePtr> NewIPCIDR(std::string_view payload, std::string target, std::initializer_list<IPCIDROption> opts);

class IPSuffix final : public Base {
 public:
  IPSuffix(IP ip, int bits, std::string payload, std::string target, bool src, bool noResolve)
      : ip_(std::move(ip)), bits_(bits), payload_(std::move(payload)), target_(std::move(target)), src_(src),
        noResolve_(noResolve || src) {}

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }

 private:
  IP ip_;
  int bits_;
  std::string payload_, target_;
  bool src_, noResolve_;
};

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string target, bool src, bool noResolve);

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string target, bool src, bool noResolve)
      : asn_(std::move(asn)), target_(std::move(target)), src_(src), noResolve_(noResolve || src) {}

  std::string Adapter() const override { return target_; }
  MatchResult Match(const MetadataPtr& m, const RuleMatchHelper& h) const override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return src_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }
  const std::string& GetASN() const { return asn_; }

 private:
  std::string asn_, target_;
  bool src_, noResolve_;
};

// Makes sure the ASN database is present first ("can't initial ASN: %s" is logged when it is not).
Task<Result<RulePtr>> NewIPASN(std::string payload, std::string target, bool src, bool noResolve);

}  // namespace korvel::rules::common
