// Collapses bursts of calls per key: the first call of a burst wins, later ones are dropped until its timer is over.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "app/state/utils/clock.h"
#include "app/state/utils/timing_key.h"

namespace tarvolen::state {

class KeyedThrottler {
 public:
  static constexpr std::chrono::milliseconds kDefaultDuration{600};

  explicit KeyedThrottler(Clock& clock);
  // The process-wide throttler on the application clock.
  static KeyedThrottler& instance();

  // True when the key already has a pending timer (the call is dropped). Otherwise starts the key's timer and
  // returns false: `action` runs when it fires, or at once when `immediate` is set (the timer then only ends the
  // key's quiet period).
  bool call(const TimingKey& key, std::function<void()> action, bool immediate = false,
            std::chrono::milliseconds duration = kDefaultDuration);
  // Stops the key's pending timer, if any; the next call starts afresh.
  void cancel(const TimingKey& key);
  bool isPending(const TimingKey& key) const { return pending_.contains(key); }

 private:
  void fired(const TimingKey& key, Clock::TimerId id, const std::function<void()>& action);

  Clock& clock_;
  // A key has an entry exactly while its timer is pending.
  std::map<TimingKey, Clock::TimerId> pending_;
};

}  // namespace tarvolen::state
