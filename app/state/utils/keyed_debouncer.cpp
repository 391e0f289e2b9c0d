/*
 * Keeps at most one timer id per key: a new call cancels the old timer before storing its own, and
 * firing or cancelling removes the entry.
 */
#include "app/state/utils/keyed_debouncer.h"

namespace tarvolen::state {

KeyedDebouncer::KeyedDebouncer(Clock& clock) : clock_(clock) {}

KeyedDebouncer& KeyedDebouncer::instance() {
  // Binds to the clock in force at first use; a later setAppClock does not reach it.
  static KeyedDebouncer debouncer(appClock());
  return debouncer;
}

void KeyedDebouncer::call(const TimingKey& key, std::function<void()> action,
                          std::optional<std::chrono::milliseconds> duration) {
  cancel(key);
  pending_[key] = clock_.startTimer(duration.value_or(kDefaultDuration), [this, key, action = std::move(action)] {
    pending_.erase(key);
    action();
  });
}

void KeyedDebouncer::cancel(const TimingKey& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  clock_.cancelTimer(it->second);
  pending_.erase(it);
}

}  // namespace tarvolen::state
