/*
 * Holds a provider's proxy list and version under one shared lock and leaves all testing to its
 * health check. The list comes from initProxies at construction or from setProxies later, which
 * also updates the health check's copy. Initial starts the timed loop, so registrations that
 * supply the interval must precede it. The CompatibleProvider handle adds JSON output and a close
 * that takes effect once.
 */
#include "korvel/adapter/provider/provider.h"

#include <boost/json.hpp>

#include "korvel/common/base/runtime.h"

namespace korvel::provider {

int baseProvider::Count() const {
  std::shared_lock lk(mutex_);
  return static_cast<int>(proxies_.size());
}

std::vector<ProxyPtr> baseProvider::Proxies() const {
  std::shared_lock lk(mutex_);
  return proxies_;
}

uint32_t baseProvider::Version() const {
  std::shared_lock lk(mutex_);
  return version_;
}

Task<void> baseProvider::HealthCheck() {
  auto hc = healthCheck_;
  co_await hc->check();
}

Task<Error> baseProvider::Initial() {
  // The interval is looked at only now, and each call that finds one starts another loop.
  if (healthCheck_->isAuto())
    runtime::Spawn([](HealthCheckPtr hc) -> Task<void> { co_await hc->process(); }(healthCheck_));
  co_return Error();
}

void baseProvider::RegisterHealthCheckTask(std::string url, utils::IntRanges<uint16_t> expected, std::string filter,
                                           unsigned interval) {
  healthCheck_->registerHealthCheckTask(std::move(url), std::move(expected), std::move(filter), interval);
}

// Unlike setProxies, leaves the version at 0 and does not touch the health check's list, which
// must already match.
void baseProvider::initProxies(std::vector<ProxyPtr> proxies) {
  std::unique_lock lk(mutex_);
  proxies_ = std::move(proxies);
}

void baseProvider::setProxies(std::vector<ProxyPtr> proxies) {
  {
    std::unique_lock lk(mutex_);
    proxies_ = proxies;
    ++version_;
    // Done under mutex_ so that two concurrent replacements leave the same list in both places.
    healthCheck_->setProxies(std::move(proxies));
  }
  // The check is spawned after the lock is released, so neither readers nor the caller wait for
  // the tests.
  if (healthCheck_->isAuto())
    runtime::Spawn([](HealthCheckPtr hc) -> Task<void> { co_await hc->check(); }(healthCheck_));
}

boost::json::object baseProvider::marshal(std::string updatedAt) const {
  boost::json::array list;
  // Iterates over a copy, so the lock is free while the proxies serialize.
  for (auto& p : Proxies()) {
    auto j = p->MarshalJSON();
    boost::system::error_code ec;
    auto v = j ? boost::json::parse(*j, ec) : boost::json::value();
    // A proxy whose JSON fails to build or parse becomes null, which keeps the array's length and
    // order.
    list.push_back(ec ? boost::json::value() : std::move(v));
  }
  boost::json::object o;
  o["name"] = Name();
  o["type"] = cp::String(Type());
  o["vehicleType"] = cp::String(VehicleType());
  o["proxies"] = std::move(list);
  o["testUrl"] = healthCheck_->url();
  o["expectedStatus"] = healthCheck_->expectedStatus().String();
  o["updatedAt"] = updatedAt;
  return o;
}

compatibleProvider::compatibleProvider(std::string name, std::vector<ProxyPtr> proxies, HealthCheckPtr hc)
    : baseProvider(std::move(name), std::move(hc)) {
  initProxies(std::move(proxies));
}

Task<Error> compatibleProvider::Update() { co_return Error(); }

Result<std::string> CompatibleProvider::MarshalJSON() const {
  return boost::json::serialize(p_->marshal(std::string(kUnsetTime)));
}

void CompatibleProvider::Close() {
  // Both an explicit Close and the destructor come here; the later call does nothing.
  std::call_once(closed_, [this] { p_->Close(); });
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name, std::vector<ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Fail("provider need one proxy at least");
  return std::make_shared<CompatibleProvider>(
      std::make_shared<compatibleProvider>(std::move(name), std::move(proxies), std::move(hc)));
}

}  // namespace korvel::provider
