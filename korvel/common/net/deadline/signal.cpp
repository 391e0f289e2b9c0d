/*
 * Implements the one-shot signal and the deadline that fires it. Set first disarms the previous
 * timer, then fires the current signal or leaves an unfired one for Wait to hand out. Callbacks
 * are swapped out and run without the lock, so one may call back into its signal.
 */
#include "korvel/common/net/deadline/signal.h"

#include "korvel/common/base/runtime.h"

namespace korvel::net::deadline {

void Signal::Fire() {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (fired_.load(std::memory_order_relaxed)) return;
    fired_.store(true, std::memory_order_release);
    cbs.swap(cbs_);
  }
  for (auto& [id, fn] : cbs) fn();
}

uint64_t Signal::OnFire(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (!fired_.load(std::memory_order_relaxed)) {
      uint64_t id = next_++;
      cbs_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  cbs_.erase(id);
}

PipeDeadline::~PipeDeadline() {
  std::lock_guard lk(mu_);
  if (timer_) timer_->cancel();
}

void PipeDeadline::Set(Deadline t) {
  std::lock_guard lk(mu_);
  if (armed_) {
    armed_ = false;
    // A timer that cannot be stopped has fired or is about to: its signal counts as fired.
    if (timer_->cancel() == 0) cancel_->Fire();
  }
  bool fired = cancel_->Fired();
  if (t == Deadline{}) {
    if (fired) cancel_ = std::make_shared<Signal>();
    return;
  }
  if (t > Clock::now()) {
    if (fired) cancel_ = std::make_shared<Signal>();
    if (!timer_) timer_.emplace(runtime::Executor());
    timer_->expires_at(t);
    // The handler keeps the signal current when the timer was armed, so it cannot fire a later
    // replacement. A cancelled wait arrives with an error and fires nothing.
    timer_->async_wait([sig = cancel_](boost::system::error_code ec) {
      if (!ec) sig->Fire();
    });
    armed_ = true;
    return;
  }
  if (!fired) cancel_->Fire();
}

SignalPtr PipeDeadline::Wait() const {
  std::lock_guard lk(mu_);
  return cancel_;
}

}  // namespace korvel::net::deadline
