// The service configuration as a provider: the holder's (filled by the resolver) or the built-in one. The panel
// session lives in app/account/session/panel_session.h, the notices and their read marks beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/account/panel_records.h"
#include "app/account/session/service_config_checks.h"
#include "app/state/container/container.h"
#include "app/state/providers/simple_notifiers.h"

namespace tarvolen::account {

// The one application-wide holder of the resolved configuration, empty at start. Listeners hear every change of
// its value. UI thread only.
class ServiceConfigHolder {
 public:
  using Listener = std::function<void()>;
  static ServiceConfigHolder& instance();

  const std::optional<ServiceConfig>& value() const { return value_; }
  // Replaces the value; listeners are told when it differs.
  void publish(ServiceConfig config);
  // Back to empty (tests).
  void clear();
  std::uint64_t listen(Listener fn);
  void unlisten(std::uint64_t id);

 private:
  void notify();
  std::optional<ServiceConfig> value_;
  std::map<std::uint64_t, Listener> listeners_;
  std::uint64_t next_ = 1;
};

// publishServiceConfig: the resolver's way in.
inline void publishServiceConfig(ServiceConfig config) { ServiceConfigHolder::instance().publish(std::move(config)); }

// The holder's configuration, or the built-in one while it is empty; made again on every change of the holder.
class ServiceConfigNotifier : public state::Notifier<ServiceConfig> {
 public:
  ServiceConfig build(state::Ref& ref) override;
};

extern const state::NotifierProvider<ServiceConfigNotifier> serviceConfigProvider;

}  // namespace tarvolen::account
