/*
 * Checks run-once helpers: an object that a reset rearms, a wrapper that keeps its value or fault,
 * and a wrapper that drops its captures after use. The first test overlaps a reset with a run on a
 * second thread; the others count calls through captured locals on one thread.
 */
#include "korvel/common/once/once.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace korvel::once {
namespace {

TEST(Once, ResetWaitsForTheRunningFirstRunAndRearms) {
  Once o;
  EXPECT_FALSE(Done(o));
  std::atomic<bool> started{false}, finished{false};
  std::thread t([&] {
    o.Do([&] {
      started = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    });
  });
  while (!started) std::this_thread::yield();
  // The spin above guarantees the run is under way; a reset made earlier would have nothing to
  // wait for.
  Reset(o);
  EXPECT_TRUE(finished);  // Reset returned only after the run ended
  t.join();
  // Reset waited for the run, so its clearing came last.
  EXPECT_FALSE(Done(o));
  int runs = 0;
  o.Do([&] { ++runs; });
  o.Do([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Done(o));
}

TEST(Once, OnceValueRunsOnceAndRepeatsItsFault) {
  int calls = 0;
  auto ok = OnceValue([&] { return ++calls * 10; });
  EXPECT_EQ(ok(), 10);
  EXPECT_EQ(ok(), 10);
  EXPECT_EQ(calls, 1);

  int faults = 0;
  auto bad = OnceValue([&]() -> int {
    ++faults;
    throw std::runtime_error("boom");
  });
  const std::exception* first = nullptr;
  for (int i = 0; i < 3; ++i) {
    try {
      bad();
      FAIL() << "no fault";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom");
      // Just the address outlives the handler, and it is compared, never read.
      if (!first) first = &e;
      EXPECT_EQ(&e, first);  // the same fault value every time
    }
  }
  EXPECT_EQ(faults, 1);
}

TEST(Once, OnceFuncReleasesWhatItCapturedAfterRunning) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> w = held;
  int runs = 0;
  // Moving the pointer in makes the closure its sole owner, so w can expire while f is still in
  // scope only if f drops its captures.
  auto f = OnceFunc([p = std::move(held), &runs] { runs += *p; });
  f();
  f();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(w.expired());
}

}  // namespace
}  // namespace korvel::once
