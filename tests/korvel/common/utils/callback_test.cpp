/*
 * Checks how Callback fires its registered functions and how the handles from Register end a
 * registration. The functions run as tasks apart from the caller, so results come back through
 * promises, with waits capped at ten seconds.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "korvel/common/utils/callback.h"

namespace korvel::utils {
namespace {

using namespace std::chrono_literals;

TEST(Callback, EmitRunsEveryRegistrationConcurrently) {
  Callback<int> cb;
  cb.Emit(1);  // nothing registered: nothing happens

  // Each function waits for the other, which only completes when both run as separate tasks.
  std::promise<void> aStarted, bStarted;
  auto aSeen = aStarted.get_future().share(), bSeen = bStarted.get_future().share();
  std::promise<int> aDone, bDone;
  auto ca = cb.Register([&](int v) {
    // Each function announces itself before it waits. With the two steps swapped, both would block
    // even when run side by side.
    aStarted.set_value();
    bSeen.wait();
    aDone.set_value(v);
  });
  auto cbb = cb.Register([&](int v) {
    bStarted.set_value();
    aSeen.wait();
    bDone.set_value(v);
  });
  cb.Emit(42);
  // Taking the futures after Emit loses nothing, since a promise keeps a value that was set
  // earlier.
  auto fa = aDone.get_future(), fb = bDone.get_future();
  ASSERT_EQ(fa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(fa.get(), 42);
  EXPECT_EQ(fb.get(), 42);
  ca->Close();
  cbb->Close();
}

TEST(Callback, ClosedRegistrationIsNotFired) {
  Callback<std::string> cb;
  std::atomic<int> closedCalls{0};
  auto closed = cb.Register([&](std::string) { ++closedCalls; });
  EXPECT_FALSE(closed->Close());
  EXPECT_FALSE(closed->Close());  // a second close does nothing

  std::promise<std::string> got;
  auto open = cb.Register([&](std::string v) { got.set_value(v); });
  cb.Emit("x");
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "x");
  // Tasks run separately, so the arrival of "x" does not prove the closed function stayed idle.
  // The pause gives a wrongly started one time to be counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(closedCalls.load(), 0);
  open->Close();
}

TEST(Callback, FunctionMayUseTheListAndCloserMayOutliveIt) {
  // Declared outside the block so that the handle outlives the Callback it came from.
  std::shared_ptr<Callback<int>::callbackCloser> late;
  std::promise<void> reentered;
  {
    Callback<int> cb;
    late = cb.Register([&](int v) {
      if (v == 1) {
        // Registering from inside a fired function must not deadlock.
        cb.Register([](int) {});
        // Reached only once the inner Register has returned, so a deadlock shows up as a timeout
        // on the future below.
        reentered.set_value();
      }
    });
    cb.Emit(1);
    ASSERT_EQ(reentered.get_future().wait_for(10s), std::future_status::ready);
  }
  // The Callback was destroyed at the end of the block, and Close must still return normally.
  EXPECT_FALSE(late->Close());
}

}  // namespace
}  // namespace korvel::utils
