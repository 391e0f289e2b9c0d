/*
 * Runs delay tests per key and passes on a result only if its test is still the newest for that
 * key and no reset or close came between. Each slot records the newest, the running and the
 * recently finished test by token, where 0 means none. Pushed results are accepted only while the
 * key has neither of the last two.
 */
#include "app/state/providers/delay_test_queue.h"

namespace tarvolen::state {

std::shared_ptr<DelayTestQueue> DelayTestQueue::create(Clock* clock) {
  return std::shared_ptr<DelayTestQueue>(new DelayTestQueue(clock ? *clock : appClock()));
}

DelayTestQueue::~DelayTestQueue() {
  for (auto& [key, slot] : slots_)
    if (slot.retention) clock_.cancelTimer(slot.retention);
}

QCoro::Task<std::optional<models::Delay>> DelayTestQueue::run(Key key, Action action, OnResult onResult) {
  if (closed_) co_return std::nullopt;
  auto self = shared_from_this();  // the test may outlive its owner's last reference
  const std::uint64_t generation = generation_;
  const std::uint64_t token = nextToken_++;
  {
    // The slot reference ends with this block, because the map may change while the test is
    // awaited.
    auto& slot = slots_[key];
    slot.latest = token;
    slot.inFlight = token;
  }
  auto dropInFlight = [this, &key, token] {
    auto it = slots_.find(key);
    if (it == slots_.end()) return;
    // If tests 1 and 2 of a key overlap, the slot holds 2, so test 1 ending first neither clears
    // the mark nor hands over its result.
    if (it->second.inFlight == token) it->second.inFlight = 0;
    dropIfIdle(key);
  };

  models::Delay result;
  try {
    auto task = action();
    result = co_await std::move(task);
  } catch (...) {
    dropInFlight();
    throw;
  }

  bool handed = false;
  auto it = slots_.find(key);
  if (!closed_ && generation == generation_ && it != slots_.end() && it->second.latest == token) {
    onResult(result);
    handed = true;
    it = slots_.find(key);  // onResult may have reset the queue
    if (it != slots_.end() && generation == generation_) {
      auto& slot = it->second;
      // Marked finished before dropInFlight runs, so the slot survives and pushed results stay
      // blocked for the retention time.
      slot.finished = token;
      if (slot.retention) clock_.cancelTimer(slot.retention);
      std::weak_ptr<DelayTestQueue> weak = self;
      slot.retention = clock_.startTimer(kRetention, [weak, key, token] {
        auto me = weak.lock();
        if (!me) return;
        auto found = me->slots_.find(key);
        // A later test may have finished since; its own timer then clears the mark.
        if (found == me->slots_.end() || found->second.finished != token) return;
        found->second.finished = 0;
        found->second.retention = 0;
        me->dropIfIdle(key);
      });
    }
  }
  dropInFlight();
  co_return handed ? std::optional<models::Delay>(std::move(result)) : std::nullopt;
}

void DelayTestQueue::reset() {
  // Running tests are not stopped; the changed generation makes them return no result.
  ++generation_;
  for (auto& [key, slot] : slots_)
    if (slot.retention) clock_.cancelTimer(slot.retention);
  slots_.clear();
}

void DelayTestQueue::close() {
  // Set before the reset, so that no new test starts and pushed results are refused from here on.
  closed_ = true;
  reset();
}

bool DelayTestQueue::isInFlight(const Key& key) const {
  auto it = slots_.find(key);
  return it != slots_.end() && it->second.inFlight != 0;
}

bool DelayTestQueue::isRecentlyFinished(const Key& key) const {
  auto it = slots_.find(key);
  return it != slots_.end() && it->second.finished != 0;
}

bool DelayTestQueue::acceptsPushedResult(const Key& key) const {
  return !closed_ && !isInFlight(key) && !isRecentlyFinished(key);
}

void DelayTestQueue::dropIfIdle(const Key& key) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  const auto& s = it->second;
  // The latest token must stay while a test of the key runs, so a finished older test cannot claim it.
  if (s.inFlight == 0 && s.finished == 0) slots_.erase(it);
}

}  // namespace tarvolen::state
