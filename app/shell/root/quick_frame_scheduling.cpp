/*
 * Lets Qt's animations be frozen and resumed by replacing the animation driver with one run from a
 * timer. suspendFrames() and restoreFrames() switch that driver, while scheduleFrame() asks the
 * window for a single update without unfreezing it.
 */
#include "app/shell/root/quick_frame_scheduling.h"

#include <QAnimationDriver>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTimer>

namespace tarvolen::shell {

// Advances the animations from a 16 ms timer while they run, and not at all while frozen. Its elapsed time
// stands still while frozen, so animations continue where they stopped.
class QuickFrameScheduling::Driver final : public QAnimationDriver {
 public:
  Driver() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(16);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
      ++ticks_;
      advance();
    });
    clock_.start();
  }

  qint64 elapsed() const override { return clock_.elapsed() - frozenFor_; }

  void freeze(bool frozen) {
    // A repeated freeze must not move frozenAt_ forward, or part of the frozen span would count as
    // elapsed time.
    if (frozen == frozen_) return;
    frozen_ = frozen;
    if (frozen) {
      frozenAt_ = clock_.elapsed();
      timer_.stop();
    } else {
      // Frozen at 1000 ms and released at 5000 ms, this adds 4000, so at 5016 ms elapsed() gives
      // 1016.
      frozenFor_ += clock_.elapsed() - frozenAt_;
      if (isRunning()) timer_.start();
    }
  }
  long long ticks() const { return ticks_; }

 protected:
  void start() override {
    QAnimationDriver::start();
    // A start while frozen is recorded by the base class only; freeze(false) then sees isRunning()
    // and starts the timer.
    if (!frozen_) timer_.start();
  }
  void stop() override {
    QAnimationDriver::stop();
    timer_.stop();
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 frozenAt_ = 0;
  qint64 frozenFor_ = 0;
  bool frozen_ = false;
  long long ticks_ = 0;
};

QuickFrameScheduling::QuickFrameScheduling(QQuickWindow& window)
    : window_(window), driver_(std::make_unique<Driver>()) {
  driver_->install();
}

// Uninstalled before driver_ is destroyed, so Qt is not left with a dangling driver.
QuickFrameScheduling::~QuickFrameScheduling() { driver_->uninstall(); }

void QuickFrameScheduling::suspendFrames() {
  driver_->freeze(true);
}

void QuickFrameScheduling::restoreFrames() {
  driver_->freeze(false);
}

void QuickFrameScheduling::scheduleFrame() { window_.update(); }

long long QuickFrameScheduling::ticks() const { return driver_->ticks(); }

}  // namespace tarvolen::shell
