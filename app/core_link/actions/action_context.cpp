/*
 * Holds one process-wide set of services for the core actions, with shared instances standing in
 * for empty members, and lets callers with the same key share one running action.
 */
#include "app/core_link/actions/action_context.h"

#include "app/core_link/core_client.h"
#include "app/state/utils/app_paths.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

namespace {
ConnectServices& chosen() {
  static ConnectServices services;
  return services;
}
}  // namespace

const ConnectServices& connectServices() { return chosen(); }
void setConnectServices(ConnectServices services) { chosen() = std::move(services); }

corelink::CoreClient& serviceCore() {
  auto* core = chosen().core;
  return core ? *core : corelink::CoreClient::instance();
}

Clock& serviceClock() {
  auto* clock = chosen().clock;
  return clock ? *clock : appClock();
}

KeyedDebouncer& serviceDebouncer() {
  auto* debouncer = chosen().debouncer;
  return debouncer ? *debouncer : KeyedDebouncer::instance();
}

QString serviceHomeDir() {
  const auto& home = chosen().homeDir;
  return home ? home() : AppPaths::instance().getHomeDirPath();
}

QCoro::Task<void> KeyedOnce::run(const std::string& key, std::function<QCoro::Task<void>()> action) {
  auto it = running_.find(key);
  std::shared_ptr<state::Signal> done;
  if (it != running_.end()) {
    done = it->second;
  } else {
    done = state::Signal::make();
    // The entry is stored before the action starts, because an action that finishes without
    // suspending has start() remove it at once. The task start() returns is not awaited here; its
    // outcome arrives through the signal.
    running_[key] = done;
    start(key, std::move(action), done);
  }
  co_await done->wait();
}

QCoro::Task<void> KeyedOnce::start(std::string key, std::function<QCoro::Task<void>()> action,
                                   std::shared_ptr<state::Signal> done) {
  std::weak_ptr<bool> alive = alive_;
  std::exception_ptr failure;
  try {
    co_await action();
  } catch (...) {
    failure = std::current_exception();
  }
  // If the KeyedOnce is gone, so is running_, and only the signal may be touched. The entry is
  // removed before the signal fires, so a woken caller that runs the key again starts a new
  // action.
  if (!alive.expired()) {
    auto it = running_.find(key);
    if (it != running_.end() && it->second == done) running_.erase(it);
  }
  if (failure) done->fail(failure);
  else done->complete({});
}

}  // namespace tarvolen::state
