// The delay-test button's state on virtual time: one run per press, reset after the test, and a test that
// outlives its button releases the controller once and touches nothing afterwards.
#include <gtest/gtest.h>

#include "app/ui_kit/icons/delay_test_button.h"

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;

class DelayTestButtonTest : public ::testing::Test {
 protected:
  DelayTestButtonState::DelayTest test() {
    return [this]() -> QCoro::Task<void> {
      ++tests_;
      co_await clock_.sleep(1s);
      ++finished_;
    };
  }
  state::VirtualClock clock_;
  int tests_ = 0;
  int finished_ = 0;
};

TEST_F(DelayTestButtonTest, PressRunsOnceTurnsAndResetsAfterTheTest) {
  DelayTestButtonState button(clock_, test());
  EXPECT_DOUBLE_EQ(button.value(), 1);
  auto run = button.press();
  EXPECT_TRUE(button.running());
  EXPECT_EQ(tests_, 1);
  // The curve overshoots: above 1 early on, below 0 near the end.
  double highest = 0, lowest = 1;
  for (int i = 0; i < 24; ++i) {
    clock_.advance(16ms);
    highest = std::max(highest, button.value());
    lowest = std::min(lowest, button.value());
    if (i == 3) {
      auto again = button.press();  // while turning: nothing
      EXPECT_TRUE(again.isReady());
    }
  }
  EXPECT_GT(highest, 1);
  EXPECT_LT(lowest, 0);
  clock_.advance(16ms);
  EXPECT_FALSE(button.running());
  EXPECT_DOUBLE_EQ(button.value(), 0);
  EXPECT_EQ(tests_, 1);
  clock_.advance(1s);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(run.isReady());
  EXPECT_DOUBLE_EQ(button.value(), 1);
  // A new press after the reset runs again.
  auto next = button.press();
  EXPECT_EQ(tests_, 2);
  clock_.advance(2s);
  EXPECT_TRUE(next.isReady());
}

TEST_F(DelayTestButtonTest, TestOutlivingItsButtonReleasesTheControllerOnce) {
  const int before = DelayTestButtonState::releasedControllers();
  std::optional<QCoro::Task<void>> run;
  {
    DelayTestButtonState button(clock_, test());
    run.emplace(button.press());
    clock_.advance(100ms);
  }
  EXPECT_EQ(DelayTestButtonState::releasedControllers(), before + 1);
  clock_.advance(2s);
  EXPECT_EQ(finished_, 1);
  EXPECT_TRUE(run->isReady());
  EXPECT_EQ(DelayTestButtonState::releasedControllers(), before + 1);
}

}  // namespace
}  // namespace tarvolen::ui_kit
