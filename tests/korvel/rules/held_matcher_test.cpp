// The matcher a GEOSITE or GEOIP rule holds: reloads that a cache clear overtakes, and where a dropped holder's
// matchers are freed.
#include "korvel/rules/common/held_matcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvel::rules {
namespace {

// A held matcher over a generation of the test's own and a load that waits on the test, so that a clear can
// be made to come while a load runs: the loader sees to it itself (no match reads the generation), and a
// first matcher that a clear overtook is loaded again when it is set.
std::atomic<uint64_t> testGeneration{0};
uint64_t testGenerationNow() { return testGeneration.load(); }
using testHeld = common::heldMatcher<int, testGenerationNow>;

TEST(HeldMatcher, ALoadOvertakenByAClearRunsAgain) {
  // Owned by the loader too: the generation bump of the second half reloads this holder as well, and that load
  // may still run when the test returns.
  auto loads = std::make_shared<std::atomic<int>>(0);
  std::promise<void> started, go;
  std::shared_future<void> gate = go.get_future().share();
  testHeld held("test", [&started, loads, gate]() -> Result<testHeld::Ptr> {
    int n = ++*loads;
    if (n == 1) {
      started.set_value();
      gate.wait();
    }
    return std::make_shared<const int>(n);
  });
  held.Set(std::make_shared<const int>(0), testGeneration.load());
  ASSERT_EQ(*held.Get(), 0);
  auto waitFor = [&](int want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!held.Shared() || *held.Shared() != want) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto m = held.Shared();
    return m ? *m : -1;
  };

  ++testGeneration;
  testHeld::ReloadStale();
  started.get_future().wait();
  // The second clear finds the first load under way and leaves the holder to it.
  ++testGeneration;
  testHeld::ReloadStale();
  EXPECT_EQ(*held.Get(), 0);
  go.set_value();
  EXPECT_EQ(waitFor(2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(loads->load(), 2);
  EXPECT_EQ(*held.Get(), 2);

  // Set with a generation a clear has passed: loaded again at once, with no match asking.
  std::atomic<int> lateLoads{0};
  testHeld late("late", [&]() -> Result<testHeld::Ptr> { return std::make_shared<const int>(10 + ++lateLoads); });
  const uint64_t before = testGeneration.load();
  ++testGeneration;
  testHeld::ReloadStale();
  late.Set(std::make_shared<const int>(-5), before);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (*late.Shared() == -5 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*late.Shared(), 11);
}

// A matcher that says on which thread it was freed.
struct tracedMatcher {
  std::function<void(std::thread::id)> freed;
  ~tracedMatcher() { freed(std::this_thread::get_id()); }
};
using tracedHeld = common::heldMatcher<tracedMatcher, testGenerationNow>;

// A rule dropped at a reload goes on an io thread: its matchers, the one in hand and the one a reload still
// under way brings in, are freed on the blocking pool, and that reload ends with the holder.
TEST(HeldMatcher, ADroppedHolderFreesItsMatchersOnThePool) {
  struct record {
    std::mutex mu;
    std::vector<std::thread::id> freedOn;
    std::thread::id loadedOn;
    int loads = 0;
  };
  auto rec = std::make_shared<record>();
  auto make = [rec] {
    return std::shared_ptr<const tracedMatcher>(new tracedMatcher{[rec](std::thread::id t) {
      std::lock_guard lk(rec->mu);
      rec->freedOn.push_back(t);
    }});
  };
  auto freed = [rec] {
    std::lock_guard lk(rec->mu);
    return rec->freedOn;
  };
  auto waitFreed = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (freed().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return freed();
  };

  auto held = std::make_unique<tracedHeld>("dropped", [] { return Result<tracedHeld::Ptr>(Fail("unused")); });
  held->Set(make(), testGeneration.load());
  held.reset();
  auto f = waitFreed(1);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_NE(f[0], std::this_thread::get_id());

  // Dropped while its reload waits in the load: what the load brings is freed where it was loaded.
  std::promise<void> started, go;
  std::shared_future<void> gate = go.get_future().share();
  auto reloading = std::make_unique<tracedHeld>("reloading", [&, rec, gate]() -> Result<tracedHeld::Ptr> {
    {
      std::lock_guard lk(rec->mu);
      rec->loadedOn = std::this_thread::get_id();
      ++rec->loads;
    }
    started.set_value();
    gate.wait();
    return make();
  });
  reloading->Set(make(), testGeneration.load());
  ++testGeneration;
  tracedHeld::ReloadStale();
  started.get_future().wait();
  reloading.reset();
  f = waitFreed(2);
  EXPECT_EQ(f.size(), 2u);
  if (f.size() == 2) {
    EXPECT_NE(f[1], std::this_thread::get_id());
  }
  go.set_value();
  f = waitFreed(3);
  ASSERT_EQ(f.size(), 3u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard lk(rec->mu);
  EXPECT_EQ(f[2], rec->loadedOn);
  EXPECT_EQ(rec->loads, 1);
}

// A replaced matcher is kept only as long as a match may still read it: it goes once that time has passed, with
// no later swap to take it, and on the pool; the matcher in hand stays.
TEST(HeldMatcher, AReplacedMatcherGoesSoonAfterItsSwap) {
  auto freed = std::make_shared<std::atomic<int>>(0);
  auto make = [freed](int) {
    return std::shared_ptr<const tracedMatcher>(new tracedMatcher{[freed](std::thread::id) { ++*freed; }});
  };
  tracedHeld held("replaced", [] { return Result<tracedHeld::Ptr>(Fail("unused")); });
  held.Set(make(1), testGeneration.load());
  held.Set(make(2), testGeneration.load());
  EXPECT_EQ(freed->load(), 0) << "a match that read the pointer just before the swap may still use the first";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (freed->load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(freed->load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(freed->load(), 1) << "the matcher in hand was freed";
  EXPECT_NE(held.Get(), nullptr);
}

}  // namespace
}  // namespace korvel::rules
