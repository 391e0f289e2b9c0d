// Proxy providers: the shared base (the current proxy list, its version and its health check) and the
// compatible provider that holds a group's own "proxies" list. Providers are handed out through handles that
// close them when the last holder lets go.
#pragma once

#include <boost/json/object.hpp>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "korvel/adapter/provider/health_check.h"
#include "korvel/constant/iface/provider.h"

namespace korvel::provider {

namespace cp = constant::provider;

class baseProvider : public cp::ProxyProvider {
 public:
  baseProvider(std::string name, HealthCheckPtr hc) : name_(std::move(name)), healthCheck_(std::move(hc)) {}

  int Count() const override;
  Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return healthCheck_->url(); }
  // Starts the timed health check when it has an interval.
  Task<Error> Initial() override;
  std::string Name() const override { return name_; }
  std::vector<ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                               unsigned interval) override;
  void Touch() override { healthCheck_->touch(); }
  cp::ProviderType Type() const override { return cp::ProviderType::Proxy; }
  uint32_t Version() const override;

  const HealthCheckPtr& healthCheck() const { return healthCheck_; }
  void Close() { healthCheck_->close(); }

  // The provider's JSON; updatedAt is RFC 3339 text.
  boost::json::object marshal(std::string updatedAt) const;

 protected:
  // Replaces the list, raises the version, hands the list to the health check and, with timed checks, starts a
  // check of the new list.
  void setProxies(std::vector<ProxyPtr> proxies);
  void initProxies(std::vector<ProxyPtr> proxies);

 private:
  mutable std::shared_mutex mutex_;
  std::string name_;
  std::vector<ProxyPtr> proxies_;
  HealthCheckPtr healthCheck_;
  uint32_t version_ = 0;
};

class compatibleProvider final : public baseProvider {
 public:
  compatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc);
  Task<Error> Update() override;
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Compatible; }
};

// The handle: closes the provider when released (or at once on Close, after which the release does nothing).
class CompatibleProvider final : public cp::ProxyProvider {
 public:
  explicit CompatibleProvider(std::shared_ptr<compatibleProvider> p) : p_(std::move(p)) {}
  ~CompatibleProvider() override { Close(); }

  int Count() const override { return p_->Count(); }
  Task<void> HealthCheck() override { return p_->HealthCheck(); }
  std::string HealthCheckURL() const override { return p_->HealthCheckURL(); }
  Task<Error> Initial() override { return p_->Initial(); }
  std::string Name() const override { return p_->Name(); }
  std::vector<ProxyPtr> Proxies() const override { return p_->Proxies(); }
  void RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                               unsigned interval) override {
    p_->RegisterHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval);
  }
  void Touch() override { p_->Touch(); }
  cp::ProviderType Type() const override { return p_->Type(); }
  Task<Error> Update() override { return p_->Update(); }
  cp::VehicleType VehicleType() const override { return p_->VehicleType(); }
  uint32_t Version() const override { return p_->Version(); }

  Result<std::string> MarshalJSON() const;
  void Close();
  const HealthCheckPtr& healthCheck() const { return p_->healthCheck(); }

 private:
  std::shared_ptr<compatibleProvider> p_;
  std::once_flag closed_;
};

// Fails with "provider need one proxy at least" for an empty list; the health check already holds the list.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc);

// The zero time in RFC 3339 text: what a provider that never loaded shows.
inline constexpr std::string_view kUnsetTime = "0001-01-01T00:00:00Z";

}  // namespace korvel::provider
