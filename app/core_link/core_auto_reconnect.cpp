/*
 * Resets the connection state after a crash, tells which failures deserve another attempt, and
 * runs reconnect attempts one chain at a time. Each new chain gets the next generation number; its
 * loop learns from isCurrent that the number has moved on, that the gate is stopped or that the
 * chain is no longer wanted. Callers share the chain's signal, which completes whether the loop
 * returns or throws.
 */
#include "app/core_link/core_auto_reconnect.h"

#include "app/core_link/core_failure.h"

namespace tarvolen::corelink {

void resetConnectionStateAfterCrash(CrashResetTargets& state) {
  state.setListenerStarted(false);
  state.setRealTunEnable(false);
  state.setRealSystemProxyEnable(false);
  state.setCoreStatus(models::CoreStatus::disconnected);
}

bool isRetryableFailure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CoreFailure& f) {
    using S = CoreFailureStage;
    return f.kind() != S::elevationCancelled && f.kind() != S::elevationDenied && f.kind() != S::coreMissing &&
           f.kind() != S::configApply;
  } catch (...) {
    return true;
  }
}

CoreAutoReconnect::CoreAutoReconnect(AttemptLoop loop) : loop_(std::move(loop)) {}

namespace {

QCoro::Task<void> runChain(CoreAutoReconnect::AttemptLoop loop, CoreAutoReconnect::IsCurrent isCurrent,
                           std::shared_ptr<state::Signal> chain, std::function<void()> onEnd) {
  try {
    co_await loop(std::move(isCurrent));
  } catch (...) {
    // The loop reports its own failures; the chain only ends.
  }
  onEnd();
  chain->complete({});
}

}  // namespace

std::shared_ptr<state::Signal> CoreAutoReconnect::startAttempts(std::function<bool()> stillWanted) {
  if (stopped_ || !stillWanted()) {
    auto finished = state::Signal::make();
    finished->complete({});
    return finished;
  }
  if (running_) return running_;
  const std::int64_t generation = ++generation_;
  auto chain = state::Signal::make();
  // Set before the chain runs: a loop that ends without waiting clears it at once, and a later
  // assignment would leave a finished chain marked as running.
  running_ = chain;
  std::weak_ptr<bool> alive = alive_;
  IsCurrent isCurrent = [this, alive, generation, stillWanted] {
    return !alive.expired() && !stopped_ && generation_ == generation && stillWanted();
  };
  runChain(loop_, std::move(isCurrent), chain, [this, alive, chain] {
    if (!alive.expired() && running_ == chain) running_ = nullptr;
  });
  return chain;
}

}  // namespace tarvolen::corelink
