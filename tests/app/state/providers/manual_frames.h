// A view platform whose frames are drawn when the test says so, with the brightness the test sets.
#pragma once

#include <functional>
#include <vector>

#include "app/state/providers/actions.h"

namespace tarvolen::state::testing {

class ManualFrames final : public ViewPlatform {
 public:
  void afterNextFrame(std::function<void()> callback) override { pending.push_back(std::move(callback)); }
  models::Brightness platformBrightness() const override { return brightness; }
  // Runs the callbacks queued so far; those they queue wait for the next frame.
  void drawFrame() {
    auto run = std::move(pending);
    pending.clear();
    for (auto& f : run) f();
  }
  std::vector<std::function<void()>> pending;
  models::Brightness brightness = models::Brightness::dark;
};

}  // namespace tarvolen::state::testing
