// Collapses bursts of calls per key: every call restarts the key's timer, so only the last call of a burst runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

#include "app/state/utils/clock.h"
#include "app/state/utils/timing_key.h"

namespace tarvolen::state {

class KeyedDebouncer {
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{600};

  explicit KeyedDebouncer(Clock& clock);
  // The process-wide debouncer on the application clock.
  static KeyedDebouncer& instance();

  // Replaces the key's pending timer by a new one of `duration` (600 ms when none); when it fires the key's entry
  // is removed first (so the action may debounce the same key again) and then `action` runs.
  void call(const TimingKey& key, std::function<void()> action,
            std::optional<std::chrono::milliseconds> duration = std::nullopt);
  // The same with positional arguments kept until the action runs.
  template <class F, class... Args>
  void call(const TimingKey& key, F action, std::tuple<Args...> arguments,
            std::optional<std::chrono::milliseconds> duration = std::nullopt) {
    call(
        key,
        [action = std::move(action), arguments = std::move(arguments)]() mutable { std::apply(action, arguments); },
        duration);
  }
  // Stops the key's pending timer, if any.
  void cancel(const TimingKey& key);
  bool isPending(const TimingKey& key) const { return pending_.contains(key); }

 private:
  Clock& clock_;
  // A key has an entry exactly while its timer is pending.
  std::map<TimingKey, Clock::TimerId> pending_;
};

}  // namespace tarvolen::state
