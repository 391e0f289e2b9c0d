// What a provider of proxies or rules is, where its content comes from, and what providers need of the tunnel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/utils/callback.h"
#include "korvel/common/utils/hash.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/constant/provider/provider.h"

namespace korvel::constant::provider {

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Task<Error> Initial() = 0;
  virtual std::string Name() const = 0;
  virtual ProviderType Type() const = 0;
  virtual Task<Error> Update() = 0;
  virtual provider::VehicleType VehicleType() const = 0;
};

class ProxyProvider : public Provider {
 public:
  virtual int Count() const = 0;
  virtual Task<void> HealthCheck() = 0;
  virtual std::string HealthCheckURL() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  virtual void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                                       unsigned interval) = 0;
  // Marks the provider as used, for lazy health checks.
  virtual void Touch() = 0;
  // Goes up by one each time the proxy list is replaced.
  virtual uint32_t Version() const = 0;
};
using ProxyProviderPtr = std::shared_ptr<ProxyProvider>;

class RuleProvider : public Provider {
 public:
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual bool Match(const MetadataPtr& m, const RuleMatchHelper& h) = 0;
  // The matching structure built from the entries, opaque here.
  virtual std::shared_ptr<const void> Strategy() const = 0;
};
using RuleProviderPtr = std::shared_ptr<RuleProvider>;

struct VehicleRead {
  std::vector<uint8_t> content;
  utils::HashType hash;
  // No content at all (the server answered that nothing changed), as opposed to empty content.
  bool noContent = false;
};

class Vehicle {
 public:
  virtual ~Vehicle() = default;
  virtual std::string Path() const = 0;
  virtual std::string Proxy() const = 0;
  // The content and its hash; the HTTP vehicle asks the server only for content changed since oldHash.
  virtual Task<Result<VehicleRead>> Read(ContextPtr ctx, utils::HashType oldHash) = 0;
  virtual provider::VehicleType Type() const = 0;
  virtual std::string Url() const = 0;
  virtual Error Write(std::span<const uint8_t> content) = 0;
};
using VehiclePtr = std::shared_ptr<Vehicle>;

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  virtual std::map<std::string, ProxyProviderPtr> Providers() const = 0;
  virtual std::map<std::string, RuleProviderPtr> RuleProviders() const = 0;
  // One rule provider by name, or null; asked on every match of a rule set, so a tunnel answers it without
  // copying its table.
  virtual RuleProviderPtr FindRuleProvider(const std::string& name) const {
    auto all = RuleProviders();
    auto it = all.find(name);
    return it == all.end() ? nullptr : it->second;
  }
  virtual utils::Callback<RuleProviderPtr>& RuleUpdateCallback() = 0;
};

}  // namespace korvel::constant::provider
