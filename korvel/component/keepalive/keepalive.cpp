/*
 * Keeps the settings in separate atomics, so readers take no lock and may see one setting changed
 * before another. Storing the disable flag also notifies the registered functions, whose list has
 * its own mutex.
 */
#include "korvel/component/keepalive/keepalive.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "korvel/common/base/runtime.h"

namespace korvel::keepalive {
namespace {

std::atomic<int64_t> idle{0};
std::atomic<int64_t> interval{0};
std::atomic<bool> disabled{false};

struct callbacks {
  std::mutex mu;
  std::vector<std::function<void(bool)>> fns;
};
callbacks& changeCallbacks() {
  static callbacks c;
  return c;
}

}  // namespace

void SetKeepAliveIdle(Duration d) { idle.store(d.count()); }
void SetKeepAliveInterval(Duration d) { interval.store(d.count()); }
Duration KeepAliveIdle() { return Duration(idle.load()); }
Duration KeepAliveInterval() { return Duration(interval.load()); }
bool DisableKeepAlive() { return disabled.load(); }

void SetDisableKeepAlive(bool disable) {
  disabled.store(disable);
  auto& c = changeCallbacks();
  std::vector<std::function<void(bool)>> fns;
  {
    std::lock_guard lk(c.mu);
    // The list is copied so that the lock is not held while tasks are started; a function
    // registered after this point first hears of the next call.
    fns = c.fns;
  }
  for (auto& fn : fns) runtime::Go([fn, disable] { fn(disable); });
}

void OnDisableKeepAliveChange(std::function<void(bool)> fn) {
  auto& c = changeCallbacks();
  std::lock_guard lk(c.mu);
  c.fns.push_back(std::move(fn));
}

}  // namespace korvel::keepalive
