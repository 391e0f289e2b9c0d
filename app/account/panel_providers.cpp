/*
 * Carries the resolved configuration from a process-wide holder into the providers. Each build
 * listens to the holder, a change invalidates the provider, and onDispose removes that build's
 * listener.
 */
#include "app/account/panel_providers.h"

namespace tarvolen::account {

using L = state::Lifetime;

ServiceConfigHolder& ServiceConfigHolder::instance() {
  static ServiceConfigHolder holder;
  return holder;
}

void ServiceConfigHolder::publish(ServiceConfig config) {
  // An empty holder equals no configuration, so the first publish gets through.
  if (value_ == config) return;
  value_ = std::move(config);
  notify();
}

void ServiceConfigHolder::clear() {
  if (!value_) return;
  value_.reset();
  notify();
}

std::uint64_t ServiceConfigHolder::listen(Listener fn) {
  listeners_[next_] = std::move(fn);
  // Ids only grow, so notify cannot mistake a new listener for a removed one from its copy.
  return next_++;
}

void ServiceConfigHolder::unlisten(std::uint64_t id) { listeners_.erase(id); }

void ServiceConfigHolder::notify() {
  // A listener may unlisten (its provider disposed) while the others are told.
  const auto copy = listeners_;
  // A listener added during this loop first hears the next change.
  for (const auto& [id, fn] : copy)
    if (listeners_.contains(id)) fn();
}

ServiceConfig ServiceConfigNotifier::build(state::Ref& ref) {
  ServiceConfigHolder& holder = ServiceConfigHolder::instance();
  const std::uint64_t id = holder.listen([ref]() mutable { ref.invalidate(serviceConfigProvider); });
  ref.onDispose([id] { ServiceConfigHolder::instance().unlisten(id); });
  return holder.value() ? *holder.value() : defaultServiceConfig();
}

const state::NotifierProvider<ServiceConfigNotifier> serviceConfigProvider("serviceConfigProvider", L::kept);

}  // namespace tarvolen::account
