// The core-wide lock: waiters suspend instead of blocking, get it one at a time, and a holder's guard can be
// handed to another thread that releases it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include "core/host/core_lock.h"
#include "korvel/common/base/first_of.h"
#include "tests/korvel/common/net/sync.h"

namespace tarvolen::core {
namespace {

using korvel::runtime::Task;
using namespace std::chrono_literals;

TEST(CoreLock, WaitersGetItOneAtATimeAndAGuardIsReleasedByTheThreadItWasHandedTo) {
  CoreLock lock;
  auto held = lock.TryLock();
  ASSERT_TRUE(held.Held());
  EXPECT_FALSE(lock.TryLock().Held());

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> inside{0}, most{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 8; ++i) {
    done.push_back(boost::asio::co_spawn(
        korvel::runtime::Strand(),
        [&, i]() -> Task<void> {
          auto g = co_await lock.Lock();
          const int now = ++inside;
          for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
          }
          {
            std::lock_guard lk(mu);
            order.push_back(i);
          }
          co_await korvel::Sleep(1ms);
          --inside;
        },
        boost::asio::use_future));
  }
  // None got in while the first guard is held; a task of its own releases it.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(order.empty());
  std::thread([g = std::move(held)]() mutable { g.Release(); }).join();
  for (auto& f : done) f.get();
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(most.load(), 1);
  EXPECT_TRUE(lock.TryLock().Held());
}

}  // namespace
}  // namespace tarvolen::core
