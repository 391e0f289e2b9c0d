#include "app/state/utils/keyed_throttler.h"

#include <memory>
#include <utility>

namespace tarvolen::state {

KeyedThrottler::KeyedThrottler(Clock& clock) : clock_(clock) {}

KeyedThrottler& KeyedThrottler::instance() {
  static KeyedThrottler throttler(appClock());
  return throttler;
}

bool KeyedThrottler::call(const TimingKey& key, std::function<void()> action, bool immediate,
                          std::chrono::milliseconds duration) {
  if (pending_.contains(key)) return true;
  if (immediate) {
    // Mark the key before running the action, so a call the action makes for the same key is dropped.
    auto& slot = pending_[key];
    slot = 0;
    struct Unmark {
      KeyedThrottler* self;
      const TimingKey& key;
      bool done = false;
      ~Unmark() {
        if (!done) self->pending_.erase(key);
      }
    } unmark{this, key};
    action();
    unmark.done = true;
    auto it = pending_.find(key);
    if (it == pending_.end()) return false;  // the action cancelled the key
    it->second = clock_.startTimer(duration, [this, key] { pending_.erase(key); });
    return false;
  }
  // The id is known only after startTimer; the callback looks it up to tell its own timer from a newer one.
  auto shared = std::make_shared<Clock::TimerId>(0);
  const auto id = clock_.startTimer(duration, [this, key, shared, action = std::move(action)] {
    fired(key, *shared, action);
  });
  *shared = id;
  pending_[key] = id;
  return false;
}

void KeyedThrottler::fired(const TimingKey& key, Clock::TimerId id, const std::function<void()>& action) {
  // The action runs while the key is still marked, so calls it makes for the same key are dropped; the entry
  // goes even when the action fails, or the key would be blocked for the rest of the run.
  struct Clear {
    KeyedThrottler* self;
    const TimingKey& key;
    Clock::TimerId id;
    ~Clear() {
      auto it = self->pending_.find(key);
      if (it != self->pending_.end() && it->second == id) self->pending_.erase(it);
    }
  } clear{this, key, id};
  action();
}

void KeyedThrottler::cancel(const TimingKey& key) {
  auto it = pending_.find(key);
  if (it == pending_.end()) return;
  clock_.cancelTimer(it->second);
  pending_.erase(it);
}

}  // namespace tarvolen::state
