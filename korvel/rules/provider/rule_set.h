// The RULE-SET rule: one rule provider, found by name among the running tunnel's, tested as a whole. It also
// serves as a domain or address matcher wherever the kernel takes one (the DNS policies and filters).
#pragma once

#include <memory>
#include <string>

#include "korvel/constant/iface/provider.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/rules/common/base.h"

namespace korvel::rules::provider {

namespace cp = constant::provider;

// The tunnel whose rule providers RULE-SET rules look up and whose listeners hear of updated providers; set by
// the configuration load before any provider is built.
void SetTunnel(std::shared_ptr<cp::Tunnel> t);
cp::Tunnel* CurrentTunnel();

class RuleSet final : public common::Base, public constant::DomainMatcher, public constant::IpMatcher {
 public:
  // provider, when given, is asked in place of a look-up by name.
  RuleSet(std::string providerName, std::string adapter, bool isSrc, bool noResolveIP,
          cp::RuleProviderPtr provider = nullptr)
      : ruleProviderName_(std::move(providerName)),
        adapter_(std::move(adapter)),
        isSrc_(isSrc),
        noResolveIP_(noResolveIP),
        provider_(std::move(provider)) {}

  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  // A provider that is missing never matches; nor does one that this very match is already inside (a classical
  // set that reaches itself again), which is warned about once per provider.
  std::pair<bool, std::string> Match(const common::MetadataPtr& m, const common::RuleMatchHelper& h) const override;
  std::string Adapter() const override { return adapter_; }
  std::string Payload() const override { return ruleProviderName_; }
  std::vector<std::string> ProviderNames() const override { return {ruleProviderName_}; }

  // The host name or the address alone as the destination, never resolved.
  bool MatchDomain(std::string_view domain) const override;
  bool MatchIp(const IP& ip) const override;

 private:
  cp::RuleProviderPtr provider() const;

  std::string ruleProviderName_;
  std::string adapter_;
  bool isSrc_;
  bool noResolveIP_;
  cp::RuleProviderPtr provider_;
};

// params: "src" (the source address is tested) and "no-resolve"; "src" implies "no-resolve".
std::shared_ptr<RuleSet> NewRuleSet(std::string providerName, std::string adapter, bool isSrc, bool noResolveIP);

}  // namespace korvel::rules::provider
