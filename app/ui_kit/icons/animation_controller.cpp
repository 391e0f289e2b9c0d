/*
 * Moves a value between 0 and 1 by timers on the given clock and tells listeners about each step.
 * A run remembers its start time, start value and target, and the value is computed from elapsed
 * time, not summed per frame, so a late frame causes no drift. A nonzero timer_ means that a run
 * is in progress. Callbacks may destroy the controller during a frame, which the code detects
 * through a weak pointer to alive_.
 */
#include "app/ui_kit/icons/animation_controller.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvolen::ui_kit {

IntervalCurve::IntervalCurve(double start, double end, QPointF c1, QPointF c2)
    : start_(start), end_(end), curve_(QEasingCurve::BezierSpline) {
  curve_.addCubicBezierSegment(c1, c2, QPointF(1, 1));
}

// With start 0.2 and end 0.6, t = 0.4 gives a progress of 0.5 to the curve. The two early returns
// also keep the division from zero when start equals end.
double IntervalCurve::transform(double t) const {
  if (t <= start_) return 0;
  if (t >= end_) return 1;
  return curve_.valueForProgress((t - start_) / (end_ - start_));
}

AnimationController::AnimationController(state::Clock& clock, std::chrono::milliseconds duration)
    : clock_(clock), duration_(duration) {}

AnimationController::~AnimationController() {
  *alive_ = false;
  // The timer's callback captures this, so it must not outlive the controller.
  if (timer_) clock_.cancelTimer(timer_);
}

double AnimationController::value() const { return timer_ ? valueAt(clock_.now()) : value_; }

// The full duration covers a distance of 1, and shorter runs take their share. With 400 ms, going
// from 0.25 to 1, 100 ms move the value by 0.25 to 0.5. The small tolerance absorbs rounding and
// returns target_ itself, which the equality test in onFrame() relies on.
double AnimationController::valueAt(const QDateTime& now) const {
  const double elapsed = static_cast<double>(started_.msecsTo(now));
  const double distance = std::abs(target_ - from_);
  const double moved = duration_.count() > 0 ? elapsed / static_cast<double>(duration_.count()) : distance;
  if (moved >= distance - 1e-9) return target_;
  return from_ + (target_ > from_ ? moved : -moved);
}

void AnimationController::forward() { run(1); }
void AnimationController::reverse() { run(0); }

void AnimationController::setValue(double value) {
  stop();
  value_ = std::clamp(value, 0.0, 1.0);
  notify();
  // A value strictly between 0 and 1 leaves the status as it was.
  if (value_ == 0) setStatus(Status::dismissed);
  if (value_ == 1) setStatus(Status::completed);
}

void AnimationController::stop() {
  // Must come before timer_ is reset: value() computes the running value only while timer_ is set.
  value_ = value();
  if (timer_) clock_.cancelTimer(timer_);
  timer_ = 0;
}

void AnimationController::run(double target) {
  stop();
  from_ = value_;
  target_ = target;
  // No run is needed, so the end status is announced directly, without forward or reverse before
  // it.
  if (value_ == target || duration_.count() <= 0) {
    value_ = target;
    notify();
    setStatus(target == 1 ? Status::completed : Status::dismissed);
    return;
  }
  started_ = clock_.now();
  setStatus(target == 1 ? Status::forward : Status::reverse);
  scheduleFrame();
}

void AnimationController::scheduleFrame() {
  // The last frame falls exactly on the run's end.
  const auto total = std::chrono::milliseconds(
      static_cast<std::int64_t>(std::llround(std::abs(target_ - from_) * static_cast<double>(duration_.count()))));
  const auto elapsed = std::chrono::milliseconds(started_.msecsTo(clock_.now()));
  // Half the distance at 400 ms takes 200 ms; after 192 ms the next frame is due in 8, not 16. The
  // lower bound of 0 covers a clock already past the end.
  const auto next = std::max(std::chrono::milliseconds(0), std::min(kFrame, total - elapsed));
  timer_ = clock_.startTimer(next, [this] {
    // The fired timer is spent. Clearing its id first lets onFrame() tell whether a listener has
    // started another run.
    timer_ = 0;
    onFrame();
  });
}

void AnimationController::onFrame() {
  value_ = valueAt(clock_.now());
  const bool done = value_ == target_;
  std::weak_ptr<bool> alive = alive_;
  notify();
  if (alive.expired()) return;
  if (done) {
    setStatus(target_ == 1 ? Status::completed : Status::dismissed);
  } else if (!timer_) {
    scheduleFrame();
  }
}

void AnimationController::notify() {
  // Iterates over a copy of the ids, since a callback may add or remove listeners. One removed
  // meanwhile is skipped, and one added waits for the next notification.
  std::vector<int> ids;
  for (const auto& [id, _] : listeners_) ids.push_back(id);
  std::weak_ptr<bool> alive = alive_;
  for (int id : ids) {
    auto it = listeners_.find(id);
    if (it == listeners_.end()) continue;
    // The copy keeps the function alive if the listener removes itself while it runs.
    Listener l = it->second;
    l();
    if (alive.expired()) return;
  }
}

void AnimationController::setStatus(Status status) {
  if (status_ == status) return;
  status_ = status;
  std::vector<int> ids;
  for (const auto& [id, _] : statusListeners_) ids.push_back(id);
  std::weak_ptr<bool> alive = alive_;
  for (int id : ids) {
    auto it = statusListeners_.find(id);
    if (it == statusListeners_.end()) continue;
    StatusListener l = it->second;
    l(status);
    if (alive.expired()) return;
  }
}

int AnimationController::addListener(Listener listener) {
  // Both kinds of listener draw from the same counter, so an id is unique across the two maps.
  listeners_.emplace(nextId_, std::move(listener));
  return nextId_++;
}
void AnimationController::removeListener(int id) { listeners_.erase(id); }
int AnimationController::addStatusListener(StatusListener listener) {
  statusListeners_.emplace(nextId_, std::move(listener));
  return nextId_++;
}
void AnimationController::removeStatusListener(int id) { statusListeners_.erase(id); }

}  // namespace tarvolen::ui_kit
