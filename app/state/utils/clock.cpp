/*
 * Implements the real and the virtual time source and the slot that selects the process-wide one.
 * The real clock hands each timer to a QTimer and sends what a callback throws to the hook. The
 * virtual clock keeps its timers in a map sorted by due time and runs them from advance. Both
 * remove a timer from their books before running its callback, so a callback may start or cancel
 * timers freely.
 */
#include "app/state/utils/clock.h"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <utility>

#include <QObject>
#include <QTimer>
#include <QtGlobal>

namespace tarvolen::state {

namespace {

UnhandledErrorHook& hookSlot() {
  static UnhandledErrorHook hook;
  return hook;
}

}  // namespace

void setUnhandledErrorHook(UnhandledErrorHook hook) { hookSlot() = std::move(hook); }

void reportUnhandledError(std::exception_ptr error) {
  if (const auto& hook = hookSlot()) {
    hook(error);
    return;
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    qCritical("Unhandled error in a timer: %s", e.what());
  } catch (...) {
    qCritical("Unhandled error in a timer");
  }
}

// Members die in reverse order: the map goes first, then `owner` deletes its child QTimers, so
// pending callbacks never run after the clock is gone.
struct QtClock::Impl {
  QObject owner;
  TimerId next = 1;
  std::unordered_map<TimerId, QTimer*> timers;
};

QtClock::QtClock() : impl_(std::make_unique<Impl>()) {}
QtClock::~QtClock() = default;

QDateTime QtClock::now() const { return QDateTime::currentDateTime(); }

Clock::TimerId QtClock::startTimer(std::chrono::milliseconds delay, Callback onFire) {
  const TimerId id = impl_->next++;
  auto* timer = new QTimer(&impl_->owner);
  timer->setSingleShot(true);
  timer->setTimerType(Qt::PreciseTimer);
  impl_->timers.emplace(id, timer);
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, fire = std::move(onFire)] {
    impl_->timers.erase(id);
    // The timer is still emitting its signal here, so it must not be deleted at once.
    timer->deleteLater();
    try {
      fire();
    } catch (...) {
      reportUnhandledError(std::current_exception());
    }
  });
  timer->start(std::max(delay, std::chrono::milliseconds(0)));
  return id;
}

void QtClock::cancelTimer(TimerId id) {
  auto it = impl_->timers.find(id);
  if (it == impl_->timers.end()) return;
  QTimer* timer = it->second;
  impl_->timers.erase(it);
  timer->stop();
  timer->deleteLater();
}

VirtualClock::VirtualClock(QDateTime start) : start_(start), now_(std::move(start)) {}

Clock::TimerId VirtualClock::startTimer(std::chrono::milliseconds delay, Callback onFire) {
  const TimerId id = next_++;
  // Due compares `at` first and `id` second; rising ids thus keep the start order for equal times.
  const Due due{elapsed_ + std::max(delay, std::chrono::milliseconds(0)), id};
  timers_.emplace(due, std::move(onFire));
  index_.emplace(id, due);
  return id;
}

void VirtualClock::cancelTimer(TimerId id) {
  auto it = index_.find(id);
  if (it == index_.end()) return;
  timers_.erase(it->second);
  index_.erase(it);
}

void VirtualClock::advance(std::chrono::milliseconds by) {
  const auto target = elapsed_ + by;
  // For advance(100) from 0, a timer at 30 that starts another of 50 sees it fire at 80; one of 50
  // started there is due at 130 and waits.
  while (!timers_.empty() && timers_.begin()->first.at <= target) {
    auto node = timers_.extract(timers_.begin());
    index_.erase(node.key().id);
    elapsed_ = node.key().at;
    now_ = start_.addMSecs(elapsed_.count());
    node.mapped()();
  }
  // Not reached when a callback throws: time then stays at that timer's due time, and the later
  // timers remain pending.
  elapsed_ = target;
  now_ = start_.addMSecs(elapsed_.count());
}

namespace {

Clock*& clockSlot() {
  static Clock* clock = nullptr;
  return clock;
}

}  // namespace

Clock& appClock() {
  if (Clock* c = clockSlot()) return *c;
  static QtClock real;
  return real;
}

void setAppClock(Clock* clock) { clockSlot() = clock; }

}  // namespace tarvolen::state
