// An animation value running between 0 and 1 on the application clock, one frame at a time, so views and the
// state behind them keep exact timings and tests move time by hand (VirtualClock).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <QEasingCurve>
#include <QPointF>

#include "app/state/utils/clock.h"

namespace tarvolen::ui_kit {

// A cubic Bézier easing from (0, 0) to (1, 1) over the part [start, end] of a parent value: 0 before, 1 after.
class IntervalCurve {
 public:
  IntervalCurve(double start, double end, QPointF c1, QPointF c2);
  double transform(double t) const;

 private:
  double start_;
  double end_;
  QEasingCurve curve_;
};

class AnimationController {
 public:
  enum class Status { dismissed, forward, reverse, completed };
  using Listener = std::function<void()>;
  using StatusListener = std::function<void(Status)>;
  static constexpr std::chrono::milliseconds kFrame{16};

  AnimationController(state::Clock& clock, std::chrono::milliseconds duration);
  ~AnimationController();
  AnimationController(const AnimationController&) = delete;
  AnimationController& operator=(const AnimationController&) = delete;

  // Between frames of a run, the value at the clock's present time.
  double value() const;
  Status status() const { return status_; }
  bool isAnimating() const { return timer_ != 0; }
  // Run to 1 (forward) or 0 (reverse) from the current value, over the share of the duration left.
  void forward();
  void reverse();
  // Jumps without animating (a running animation stops).
  void setValue(double value);
  void stop();

  int addListener(Listener listener);
  void removeListener(int id);
  int addStatusListener(StatusListener listener);
  void removeStatusListener(int id);
  std::size_t listenerCount() const { return listeners_.size() + statusListeners_.size(); }

 private:
  void run(double target);
  void scheduleFrame();
  void onFrame();
  double valueAt(const QDateTime& now) const;
  void notify();
  void setStatus(Status status);

  state::Clock& clock_;
  std::chrono::milliseconds duration_;
  double value_ = 0;
  Status status_ = Status::dismissed;
  double from_ = 0;
  double target_ = 0;
  QDateTime started_;
  state::Clock::TimerId timer_ = 0;
  int nextId_ = 1;
  std::map<int, Listener> listeners_;
  std::map<int, StatusListener> statusListeners_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::ui_kit
