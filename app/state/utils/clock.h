// The time source behind every timer of the application state: the real one runs on the Qt event loop, the
// virtual one lets tests move time by hand.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QDateTime>

namespace tarvolen::state {

class Clock {
 public:
  using Callback = std::function<void()>;
  // 0 is never a timer.
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  // The current wall-clock time.
  virtual QDateTime now() const = 0;
  // Runs `onFire` once, `delay` from now, on the thread that owns the clock. Delays below zero count as zero.
  virtual TimerId startTimer(std::chrono::milliseconds delay, Callback onFire) = 0;
  // Forgets a pending timer; unknown or already fired ids are ignored.
  virtual void cancelTimer(TimerId id) = 0;

  // `co_await clock.sleep(d)` suspends the coroutine for `d` and resumes it from the timer.
  class SleepAwaiter {
   public:
    SleepAwaiter(Clock& clock, std::chrono::milliseconds delay) : clock_(clock), delay_(delay) {}
    bool await_ready() const noexcept { return delay_.count() <= 0; }
    void await_suspend(std::coroutine_handle<> handle) {
      clock_.startTimer(delay_, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}

   private:
    Clock& clock_;
    std::chrono::milliseconds delay_;
  };
  SleepAwaiter sleep(std::chrono::milliseconds delay) { return SleepAwaiter(*this, delay); }
};

// Timers on the Qt event loop of the thread that created the clock (QTimer). A callback that throws does not
// unwind into the event loop: the failure goes to the unhandled-error hook.
class QtClock final : public Clock {
 public:
  QtClock();
  ~QtClock() override;
  QDateTime now() const override;
  TimerId startTimer(std::chrono::milliseconds delay, Callback onFire) override;
  void cancelTimer(TimerId id) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where failures of timer callbacks end up (default: a critical Qt message). The application installs its
// error report here.
using UnhandledErrorHook = std::function<void(std::exception_ptr)>;
void setUnhandledErrorHook(UnhandledErrorHook hook);
void reportUnhandledError(std::exception_ptr error);

// A clock whose time moves only through advance(); timers fire inside advance(), in due order (ties in the
// order they were started), with now() set to their due time. Failures of callbacks propagate out of advance().
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(QDateTime start = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000));
  QDateTime now() const override { return now_; }
  TimerId startTimer(std::chrono::milliseconds delay, Callback onFire) override;
  void cancelTimer(TimerId id) override;

  // Moves time forward by `by`, firing every timer that falls due on the way (including timers that the
  // callbacks start within the window).
  void advance(std::chrono::milliseconds by);
  // Time moved since construction.
  std::chrono::milliseconds elapsed() const { return elapsed_; }
  std::size_t pendingTimers() const { return timers_.size(); }

 private:
  struct Due {
    std::chrono::milliseconds at;
    TimerId id;
    auto operator<=>(const Due&) const = default;
  };
  QDateTime start_;
  QDateTime now_;
  std::chrono::milliseconds elapsed_{0};
  TimerId next_ = 1;
  std::map<Due, Callback> timers_;
  std::map<TimerId, Due> index_;
};

// The process-wide clock (a QtClock unless a test or the start-up replaced it). Not owned when replaced.
Clock& appClock();
void setAppClock(Clock* clock);

}  // namespace tarvolen::state
