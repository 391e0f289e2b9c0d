// Members and providers the group tests build groups from.
#pragma once

#include <yaml-cpp/yaml.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/outboundgroup/selector.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/common/structure/yaml.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::outboundgroup {

namespace cp = constant::provider;

// Set, awaited from a thread outside the kernel's pool.
inline Error setSync(SelectAble& g, std::string name) {
  // get() blocks the calling thread until Set has finished, which also keeps `g` valid for the
  // coroutine. Called on a pool thread, it could hold the very thread the coroutine needs.
  return boost::asio::co_spawn(runtime::Strand(), g.Set(std::move(name)), boost::asio::use_future).get();
}

// A provider whose list the test replaces, as a file or HTTP provider's fetcher would.
class fakeProvider final : public provider::baseProvider {
 public:
  fakeProvider(std::string name, std::vector<ProxyPtr> list, std::string url = "")
      : baseProvider(std::move(name), provider::NewHealthCheck({}, std::move(url), 0, 0, true, {})) {
    set(std::move(list));
  }
  // The only way this provider's list changes, since Update does nothing. Groups built on it pick
  // up the new members at their next listing.
  void set(std::vector<ProxyPtr> list) { setProxies(std::move(list)); }
  Task<Error> Update() override { co_return Error(); }
  cp::VehicleType VehicleType() const override { return cp::VehicleType::File; }
};

inline ProxyPtr node(const std::string& name, constant::AdapterType tp = constant::AdapterType::Socks5) {
  return adapter::NewProxy(std::make_shared<testing::scriptedOutbound>(name, tp));
}

inline std::vector<ProxyPtr> nodes(const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (auto& n : names) out.push_back(node(n));
  return out;
}

// A real direct outbound, unlike the scripted ones from node(), so delay tests through it reach an
// actual server.
inline ProxyPtr directNamed(const std::string& name) {
  outbound::DirectOption o;
  o.Name = name;
  return adapter::NewProxy(outbound::NewDirectWithOption(o));
}

inline std::vector<std::string> namesOf(const std::vector<ProxyPtr>& list) {
  std::vector<std::string> out;
  for (auto& p : list) out.push_back(p->Name());
  return out;
}

inline structure::Value yamlValue(const std::string& yaml) { return *structure::FromYAML(YAML::Load(yaml)); }

// A select group straight from its options.
inline std::shared_ptr<Selector> selectGroup(GroupCommonOption o, std::vector<ProviderPtr> providers,
                                             ProxyPtr fallback = nullptr) {
  if (o.Name.empty()) o.Name = "G";
  o.Type = "select";
  // This stands in when filters leave no member, which is why tests see "COMPATIBLE" as the only
  // name then.
  if (!fallback) fallback = adapter::NewProxy(outbound::NewCompatible());
  auto g = NewSelector(o, fallback, std::move(providers));
  EXPECT_TRUE(g) << g.error().Text();
  return g ? *g : nullptr;
}

// Polls pred for up to two seconds.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // 200 rounds of 10 ms make the two seconds. This last look catches a change during the final
  // sleep. pred may run up to 201 times, so it must be repeatable.
  return pred();
}

}  // namespace korvel::outboundgroup
