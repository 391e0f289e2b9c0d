// The state of the proxies page's delay-test button: a 400 ms controller whose value the button shows through an
// overshooting 1 → 0 tween; a press runs it forward, awaits the test and, while the button is still there,
// puts it back at once. A press while it turns does nothing.
#pragma once

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "app/ui_kit/icons/animation_controller.h"

namespace tarvolen::ui_kit {

class DelayTestButtonState {
 public:
  static constexpr std::chrono::milliseconds kDuration{400};
  using DelayTest = std::function<QCoro::Task<void>()>;

  DelayTestButtonState(state::Clock& clock, DelayTest test);
  // Closing the view: the controller is released (once), a test still running finishes without it.
  ~DelayTestButtonState();
  DelayTestButtonState(const DelayTestButtonState&) = delete;
  DelayTestButtonState& operator=(const DelayTestButtonState&) = delete;

  // The tween 1 → 0 over cubic (0.68, −0.55, 0.265, 1.55): a little above 1 first, a little below 0 at the end.
  double value() const;
  bool running() const;
  QCoro::Task<void> press();

  // How many controllers were released so far (what the close must do exactly once).
  static int releasedControllers();

 private:
  struct Shared {
    std::unique_ptr<AnimationController> controller;
    ~Shared();
  };
  DelayTest test_;
  std::shared_ptr<Shared> shared_;
  IntervalCurve curve_;
};

}  // namespace tarvolen::ui_kit
