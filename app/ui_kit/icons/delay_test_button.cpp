#include "app/ui_kit/icons/delay_test_button.h"

#include <atomic>

namespace tarvolen::ui_kit {

namespace {
std::atomic<int> released{0};
}  // namespace

DelayTestButtonState::Shared::~Shared() {
  if (controller) ++released;
}

DelayTestButtonState::DelayTestButtonState(state::Clock& clock, DelayTest test)
    : test_(std::move(test)),
      shared_(std::make_shared<Shared>()),
      curve_(0, 1, QPointF(0.68, -0.55), QPointF(0.265, 1.55)) {
  shared_->controller = std::make_unique<AnimationController>(clock, kDuration);
}

DelayTestButtonState::~DelayTestButtonState() = default;

int DelayTestButtonState::releasedControllers() { return released; }

double DelayTestButtonState::value() const {
  const double c = shared_->controller->value();
  // The curve's own endpoints are exact; only the inside overshoots.
  const double eased = c <= 0 ? 0 : c >= 1 ? 1 : curve_.transform(c);
  return 1 - eased;
}

bool DelayTestButtonState::running() const { return shared_->controller->isAnimating(); }

QCoro::Task<void> DelayTestButtonState::press() {
  if (running()) co_return;
  std::weak_ptr<Shared> shared = shared_;
  shared_->controller->setValue(0);
  shared_->controller->forward();
  DelayTest test = test_;
  co_await test();
  // The button may have closed meanwhile: then there is nothing to put back.
  if (auto s = shared.lock()) s->controller->setValue(0);
}

}  // namespace tarvolen::ui_kit
