// The proxy-set provider (content from a file or a URL, kept current by a fetcher, with the subscription's usage
// figures) and the inline provider (proxies written in the entry), and ParseProxyProvider, which builds either
// from a "proxy-providers" entry.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/adapter/provider/provider.h"
#include "korvel/adapter/provider/proxies_parser.h"
#include "korvel/adapter/provider/subscription_info.h"
#include "korvel/component/resource/clock.h"
#include "korvel/component/resource/fetcher.h"

namespace korvel::cachefile {
class CacheFile;
}
namespace korvel::statistic {
class Manager;
}

namespace korvel::provider {

using ProxyList = std::vector<ProxyPtr>;

// Where a provider takes time, its cached subscription texts and the live connections from; the process-wide
// ones unless set.
struct Environment {
  std::optional<resource::Clock> clock;
  std::shared_ptr<cachefile::CacheFile> cache;
  statistic::Manager* connections = nullptr;
  // The outbound kinds the provider's entries are built with; the process-wide registry when none.
  const outbound::Registry* kinds = nullptr;
};

class proxySetProvider final : public baseProvider, public std::enable_shared_from_this<proxySetProvider> {
 public:
  proxySetProvider(std::string name, HealthCheckPtr hc, Environment env);
  ~proxySetProvider() override;

  Task<Error> Initial() override;
  Task<Error> Update() override;
  cp::VehicleType VehicleType() const override;

  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  // The content is copied before this returns.
  Task<Result<resource::Loaded<ProxyList>>> SideUpdate(std::span<const uint8_t> content);
  std::optional<resource::TimePoint> UpdatedAt() const;
  cp::VehiclePtr Vehicle() const;
  boost::json::object marshalJSON() const;
  void Close();

  // Parses the payload and makes the fetcher; once, right after construction.
  Error init(std::chrono::nanoseconds interval, const std::vector<structure::Value>& payload, ProxiesParser parser,
             cp::VehiclePtr vehicle);

 private:
  void setSubscription(std::string_view raw);
  void closeConnections();
  std::shared_ptr<cachefile::CacheFile> cache() const;

  Environment env_;
  std::unique_ptr<resource::Fetcher<ProxyList>> fetcher_;
  std::atomic<std::shared_ptr<const SubscriptionInfo>> subscriptionInfo_;
};

class inlineProvider final : public baseProvider {
 public:
  inlineProvider(std::string name, HealthCheckPtr hc, resource::Clock clock);
  Task<Error> Update() override;
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  resource::TimePoint updateAt() const;
  void touchUpdateAt();
  void initProxiesFrom(ProxyList proxies) { initProxies(std::move(proxies)); }

 private:
  resource::Clock clock_;
  mutable std::mutex mu_;
  resource::TimePoint updateAt_;
};

// The public handles: each closes its provider when the last holder lets go, or at once on Close (after which
// the release does nothing more).
template <class Impl>
class providerHandle : public cp::ProxyProvider {
 public:
  explicit providerHandle(std::shared_ptr<Impl> p) : p_(std::move(p)) {}
  ~providerHandle() override { Close(); }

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

  void Close() {
    std::call_once(closed_, [this] { p_->Close(); });
  }
  const HealthCheckPtr& healthCheck() const { return p_->healthCheck(); }

 protected:
  std::shared_ptr<Impl> p_;

 private:
  std::once_flag closed_;
};

class ProxySetProvider final : public providerHandle<proxySetProvider> {
 public:
  using providerHandle::providerHandle;
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const { return p_->GetSubscriptionInfo(); }
  // Content handed in from outside (an external provider's update), taken as if downloaded; parsed and written on
  // the blocking pool. The content is copied before this returns.
  Task<Result<resource::Loaded<ProxyList>>> SideUpdate(std::span<const uint8_t> content) {
    return p_->SideUpdate(content);
  }
  std::optional<resource::TimePoint> UpdatedAt() const { return p_->UpdatedAt(); }
  cp::VehiclePtr Vehicle() const { return p_->Vehicle(); }
  Result<std::string> MarshalJSON() const;
};

class InlineProvider final : public providerHandle<inlineProvider> {
 public:
  using providerHandle::providerHandle;
  Result<std::string> MarshalJSON() const;
};

// A payload (may be empty) is parsed at once and serves until the first content loads; the vehicle's HTTP
// replies feed the subscription figures.
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(std::string name, std::chrono::nanoseconds interval,
                                                              std::vector<structure::Value> payload,
                                                              ProxiesParser parser, cp::VehiclePtr vehicle,
                                                              HealthCheckPtr hc, Environment env = {});

// Fails with the parser's error when the payload gives no proxy.
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(std::string name, std::vector<structure::Value> payload,
                                                          ProxiesParser parser, HealthCheckPtr hc,
                                                          Environment env = {});

// One "proxy-providers" entry: "file", "http" or "inline".
Result<cp::ProxyProviderPtr> ParseProxyProvider(std::string name, const structure::Value& mapping,
                                                std::shared_ptr<constant::Tunnel> tunnel, Environment env = {});

// The error behind "unsupport vehicle type: <type>".
const Error& ErrUnsupportVehicleType();

}  // namespace korvel::provider
