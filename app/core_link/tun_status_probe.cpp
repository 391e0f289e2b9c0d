/*
 * Runs the configured status call under a time limit and shares its answer among callers through
 * inFlight_. Each start raises generation_, and a run reports its result or error only while its
 * number is still the latest; otherwise its waiters get the fallback.
 */
#include "app/core_link/tun_status_probe.h"

#include <stdexcept>

namespace tarvolen::corelink {

TunStatusProbe::TunStatusProbe(state::Clock& clock, Config config) : clock_(clock), config_(std::move(config)) {}

TunStatusProbe::~TunStatusProbe() { *alive_ = false; }

QCoro::Task<bool> TunStatusProbe::query(bool force) {
  if (!config_.isEnabled()) {
    // Makes a run still under way stale, so its late answer cannot overwrite the false reported
    // here.
    ++generation_;
    inFlight_ = nullptr;
    config_.onResult(false);
    co_return false;
  }
  if (force || !inFlight_) {
    const std::int64_t g = ++generation_;
    auto done = state::OneShot<bool>::make();
    inFlight_ = done;
    run(g, done);
  }
  auto shared = inFlight_;
  auto value = co_await shared->wait();
  co_return *value;
}

QCoro::Task<void> TunStatusProbe::run(std::int64_t generation, std::shared_ptr<state::OneShot<bool>> done) {
  std::weak_ptr<bool> alive = alive_;
  std::optional<bool> result;
  std::exception_ptr failure;
  try {
    // The call has a limit of its own; this one also covers a call that never ends.
    auto answer = state::OneShot<bool>::make();
    // Both objects are passed as parameters because the coroutine's frame keeps those, and the
    // call may outlast the time limit.
    auto call = [](std::function<QCoro::Task<bool>()> q, std::shared_ptr<state::OneShot<bool>> a) -> QCoro::Task<void> {
      try {
        a->complete(co_await q());
      } catch (...) {
        a->fail(std::current_exception());
      }
    };
    auto started = call(config_.query, answer);
    result = co_await answer->waitWithin(clock_, config_.timeLimit);
    if (!result) throw std::runtime_error("TUN status query timed out");
  } catch (...) {
    failure = std::current_exception();
  }
  if (alive.expired()) co_return;
  // If a forced query starts run 2 during run 1, run 1 finds 2 here and reports nothing.
  const bool current = generation_ == generation;
  bool value;
  if (!failure && current) {
    config_.onResult(*result);
    value = *result;
  } else {
    if (failure && current && config_.onError) config_.onError(failure);
    value = config_.fallback();
  }
  // A newer run may have taken the slot and must keep it. Clearing comes before completing, so a
  // waiter that asks again starts afresh.
  if (inFlight_ == done) inFlight_ = nullptr;
  done->complete(value);
}

}  // namespace tarvolen::corelink
