// Exponential back-off with optional jitter, and the gate that slows a caller down after repeated failures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/common/net/conn.h"

namespace korvel::slowdown {

using Duration = std::chrono::nanoseconds;

class Backoff {
 public:
  Backoff() = default;
  Backoff(double factor, bool jitter, std::chrono::nanoseconds min, std::chrono::nanoseconds max) : Factor(factor), Jitter(jitter), Min(min), Max(max) {}
  Backoff(const Backoff& o) : Factor(o.Factor), Jitter(o.Jitter), Min(o.Min), Max(o.Max), attempt_(o.attempt_.load()) {}

  double Factor = 0;  // 0 or less: 2
  bool Jitter = false;
  std::chrono::nanoseconds Min{0};  // 0 or less: 100 ms
  std::chrono::nanoseconds Max{0};  // 0 or less: 10 s

  // The wait for the current attempt; counts the attempt.
  std::chrono::nanoseconds Duration();
  std::chrono::nanoseconds ForAttempt(double attempt) const;
  void Reset() { attempt_.store(0); }
  double Attempt() const { return static_cast<double>(attempt_.load()); }
  void AddAttempt() { attempt_.fetch_add(1); }
  // Same settings, attempt count 0.
  Backoff Copy() const { return Backoff(Factor, Jitter, Min, Max); }

 private:
  std::atomic<uint64_t> attempt_{0};
};

// Sleeps for d unless ctx ends first (then its error). The timer by default; tests install their own.
using SleepFunc = std::function<net::Task<Error>(ContextPtr ctx, Duration d)>;
net::Task<Error> timerSleep(ContextPtr ctx, Duration d);

class SlowDown {
 public:
  explicit SlowDown(Backoff b, SleepFunc sleep = {}) : backoff_(std::move(b)), sleep_(std::move(sleep)) {}

  // Waits one back-off step.
  net::Task<Error> Wait(ContextPtr ctx);
  // Above 10 consecutive failures every call first waits.
  bool shouldWait() const { return errTimes_.load() > 10; }
  void failed() { errTimes_.fetch_add(1); }
  void succeeded() {
    errTimes_.store(0);
    backoff_.Reset();
  }
  Backoff& backoff() { return backoff_; }

 private:
  std::atomic<int64_t> errTimes_{0};
  Backoff backoff_;
  SleepFunc sleep_;
};
using SlowDownPtr = std::shared_ptr<SlowDown>;

// The settings of the tunnel's dial retry: 10 ms to 1 s, factor 2, jitter.
SlowDownPtr New(SleepFunc sleep = {});

// Runs op through the gate: after more than 10 consecutive failures the call first waits (a context error is
// returned without running op); success resets the gate.
template <class T>
net::Task<Result<T>> Do(SlowDown& s, ContextPtr ctx, std::function<net::Task<Result<T>>()> op) {
  if (s.shouldWait()) {
    if (auto e = co_await s.Wait(ctx)) co_return Fail(e);
  }
  auto r = co_await op();
  if (r) {
    s.succeeded();
  } else {
    s.failed();
  }
  co_return r;
}

}  // namespace korvel::slowdown
