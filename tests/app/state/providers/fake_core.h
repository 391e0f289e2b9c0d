// A core that answers getProxies with canned listings, each after its own wait on the virtual clock.
#pragma once

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state/providers/core_api.h"
#include "app/models/proxy_selection.h"
#include "app/state/utils/clock.h"

namespace tarvolen::state::testing {

struct Listing {
  models::ProxiesData data;
  std::chrono::milliseconds wait{0};
};

class FakeCore final : public state::CoreApi {
 public:
  explicit FakeCore(VirtualClock& clock) : clock_(clock) {}
  QCoro::Task<models::Expected<models::ProxiesData>> getProxies() override {
    calledAt.push_back(clock_.elapsed());
    Listing next = listings.empty() ? Listing{} : listings.front();
    if (listings.size() > 1) listings.pop_front();
    if (next.wait.count() > 0) co_await clock_.sleep(next.wait);
    co_return next.data;
  }
  QCoro::Task<std::string> updateGeoData(models::GeoResource resource) override {
    geoUpdates.push_back(resource);
    if (!geoUpdateError.empty()) throw std::runtime_error(geoUpdateError);
    co_return std::string();
  }
  std::deque<Listing> listings;
  std::vector<std::chrono::milliseconds> calledAt;
  std::vector<models::GeoResource> geoUpdates;
  // Raised by updateGeoData when set (the call itself failing, not the download).
  std::string geoUpdateError;

 private:
  VirtualClock& clock_;
};

// A listing of `groups` selector groups, each with `perGroup` nodes of its own.
inline models::ProxiesData makeListing(int groups, int perGroup) {
  std::vector<std::pair<std::string, models::json::value>> proxies;
  std::vector<std::string> all;
  for (int g = 0; g < groups; ++g) {
    models::json::array members;
    for (int n = 0; n < perGroup; ++n) {
      const std::string name = "node-" + std::to_string(g) + "-" + std::to_string(n);
      proxies.emplace_back(name, models::json::object{{"name", name}, {"type", "Shadowsocks"}});
      members.push_back(models::json::value(name));
    }
    const std::string name = "group-" + std::to_string(g);
    proxies.emplace_back(name, models::json::object{{"name", name}, {"type", "Selector"}, {"all", members}});
    all.push_back(name);
  }
  models::ProxiesData d;
  d.proxies = models::Map<std::string, models::json::value>(std::move(proxies));
  d.all = models::List<std::string>(std::move(all));
  return d;
}

}  // namespace tarvolen::state::testing
