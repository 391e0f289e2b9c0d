/*
 * Tests the state behind the dashboard's connection button, TUN switch and network option against
 * hooks that record their calls. Each switching hook notes its call, sleeps on the virtual clock
 * and then succeeds or throws the scripted failure, so a test stops in the middle of a switch by
 * advancing less than the sleep. What the user would see is collected as strings, which lets one
 * comparison check the text, the kind and the order.
 */
#include "app/core_link/actions/dashboard_controls.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core_link/core_failure.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;
using corelink::CoreFailure;

class DashboardControlsTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    container_ = &startup();
    keep_.push_back(container_->listen<models::Config>(configProvider, [](const auto&, const auto&) {}));
    // The failure is read after the sleep, so a test may set it at any time before it advances the
    // clock past that sleep. It stays set for later calls, unlike in the set-up hook.
    hooks_.applyQuickConnection = [this](bool enable) -> QCoro::Task<void> {
      calls_.push_back(enable ? "connect" : "disconnect");
      co_await clock_.sleep(takes_);
      if (failure_) std::rethrow_exception(failure_);
    };
    hooks_.setTunEnabled = [this](bool enable) -> QCoro::Task<bool> {
      calls_.push_back(enable ? "tun on" : "tun off");
      co_await clock_.sleep(takes_);
      if (failure_) std::rethrow_exception(failure_);
      co_return true;
    };
    hooks_.setupProfileWithRecovery = [this]() -> QCoro::Task<void> {
      // The setting is read when the hook is called, so "setup dns=1" proves that the new value
      // was stored before the profile was applied.
      calls_.push_back("setup dns=" + std::to_string(container_->read(networkSettingProvider).dnsHijackProtection));
      co_await clock_.sleep(takes_);
      // The failure is used up by the first throw. The second set-up, which applies the restored
      // value, then succeeds.
      if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    };
    hooks_.showCoreFailure = [this](const CoreFailure& f) {
      shown_.push_back(std::string(models::valueName(f.kind())) + ": " + f.message().toStdString());
    };
    hooks_.showNotice = [this](const QString& t) { shown_.push_back("notice: " + t.toStdString()); };
  }
  void TearDown() override {
    // Lets hooks that are still asleep finish while the container and the recorders they use
    // exist.
    clock_.advance(1h);
    keep_.clear();
    StateTest::TearDown();
  }

  VirtualClock clock_;
  ProviderContainer* container_ = nullptr;
  std::vector<Subscription> keep_;
  DashboardControlHooks hooks_;
  std::vector<std::string> calls_, shown_;
  std::chrono::milliseconds takes_{100};
  std::exception_ptr failure_;
};

TEST_F(DashboardControlsTest, TheButtonIgnoresASecondPressAndClearsOptimismOnlyInASlowSwitch) {
  ConnectionButtonState button(clock_, hooks_);
  auto first = button.toggleConnection(false);
  // Pressed while the first switch sleeps. It adds no second entry to the calls checked below.
  auto second = button.toggleConnection(false);
  EXPECT_TRUE(button.switching());
  EXPECT_TRUE(button.optimistic());
  // The argument is the present state, so pressing with false aims at true.
  EXPECT_EQ(button.pendingTarget(), std::optional<bool>(true));
  clock_.advance(100ms);
  EXPECT_EQ(calls_, std::vector<std::string>{"connect"});
  EXPECT_FALSE(button.switching());
  EXPECT_FALSE(button.pendingTarget());
  // The fast switch's 320 ms timer is gone: nothing changes later.
  clock_.advance(1s);
  EXPECT_FALSE(button.optimistic());

  takes_ = 1s;
  auto slow = button.toggleConnection(true);
  // With a switch of 1000 ms, the two advances stop on either side of the 320 ms limit: still
  // optimistic at 319, no longer at 320, while the switch itself goes on until 1000.
  clock_.advance(319ms);
  EXPECT_TRUE(button.optimistic());
  clock_.advance(1ms);
  EXPECT_FALSE(button.optimistic());
  EXPECT_TRUE(button.switching());
  clock_.advance(1s);
  EXPECT_FALSE(button.switching());
  EXPECT_EQ(calls_.back(), "disconnect");
}

TEST_F(DashboardControlsTest, AFailedSwitchShowsACoreFailureOrTheGenericNotice) {
  ConnectionButtonState button(clock_, hooks_);
  failure_ = std::make_exception_ptr(CoreFailure(models::CoreFailureStage::quickConnection, "System proxy update failed"));
  auto a = button.toggleConnection(false);
  clock_.advance(100ms);
  failure_ = std::make_exception_ptr(std::runtime_error("boom"));
  auto b = button.toggleConnection(false);
  clock_.advance(100ms);
  // The core failure keeps its kind and message. The other error's "boom" does not reach the user,
  // who gets the fixed sentence.
  EXPECT_EQ(shown_, (std::vector<std::string>{"quickConnection: System proxy update failed",
                                              "notice: Connection failed. Please try again."}));
  EXPECT_FALSE(button.switching());
}

TEST_F(DashboardControlsTest, TheTunSwitchAnswersFalseWhileBusyAndShowsOtherErrorsAsConfigApply) {
  NetworkFeaturesState card(*container_, hooks_);
  // Both start with the opposite of the expected answer, so a call that never wrote its result
  // would fail the test.
  bool first = false, second = true;
  // Captures nothing and takes references to locals that outlive the tasks, so the coroutine does
  // not depend on the lambda object.
  auto run = [](NetworkFeaturesState& c, bool& out) -> QCoro::Task<void> { out = co_await c.toggleTunWithFeedback(true); };
  auto t1 = run(card, first);
  auto t2 = run(card, second);
  EXPECT_FALSE(second) << "at once";
  EXPECT_TRUE(card.tunBusy());
  clock_.advance(100ms);
  EXPECT_TRUE(first);
  EXPECT_FALSE(card.tunBusy());
  EXPECT_EQ(calls_, std::vector<std::string>{"tun on"});

  failure_ = std::make_exception_ptr(std::runtime_error("no device"));
  bool failed = true;
  auto t3 = run(card, failed);
  clock_.advance(100ms);
  EXPECT_FALSE(failed);
  EXPECT_EQ(shown_, std::vector<std::string>{"configApply: no device"});
  EXPECT_FALSE(card.tunBusy());
}

TEST_F(DashboardControlsTest, ARefusedDnsHijackChangeGoesBackAndIsShown) {
  NetworkFeaturesState card(*container_, hooks_);
  failure_ = std::make_exception_ptr(CoreFailure(models::CoreFailureStage::configApply, "rejected"));
  auto t = card.applyNetworkOptionChange(true);
  // Sent while the first change is busy. Had it run, there would be more than the two set-ups
  // checked below.
  auto ignored = card.applyNetworkOptionChange(true);
  EXPECT_TRUE(card.optionBusy());
  // Two steps because two set-ups run in turn: the first fails after 100 ms with the value 1, then
  // the old value 0 is put back and applied, which takes another 100 ms.
  clock_.advance(100ms);
  clock_.advance(100ms);
  EXPECT_FALSE(card.optionBusy());
  EXPECT_FALSE(container_->read(networkSettingProvider).dnsHijackProtection);
  EXPECT_EQ(calls_, (std::vector<std::string>{"setup dns=1", "setup dns=0"}));
  EXPECT_EQ(shown_, std::vector<std::string>{"configApply: rejected"});

  auto ok = card.applyNetworkOptionChange(true);
  clock_.advance(100ms);
  EXPECT_TRUE(container_->read(networkSettingProvider).dnsHijackProtection);
  // Still the one message from the refused change: success shows nothing.
  EXPECT_EQ(shown_.size(), 1u);
}

}  // namespace
}  // namespace tarvolen::state
