#include "korvel/common/base/async_lock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::future<Error> acquireOnStrand(AsyncLock& l) {
  return asio::co_spawn(runtime::Strand(), l.Acquire(), asio::use_future);
}

// Close fails the waiters at once and every later Lock with its error, even after the holder lets go; only
// the first Close counts. A waiter woken by Close may outlive the lock itself.
TEST(AsyncLockTest, CloseFailsWaitersAndEveryLaterLock) {
  auto l = std::make_unique<AsyncLock>();
  ASSERT_TRUE(l->TryLock());
  auto first = acquireOnStrand(*l);
  auto second = acquireOnStrand(*l);
  ASSERT_NE(first.wait_for(30ms), std::future_status::ready);
  l->Close(ErrNetClosing());
  l->Close(ErrTimeout());
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(first.get(), ErrNetClosing());
  EXPECT_EQ(second.get(), ErrNetClosing());
  l->Unlock();
  EXPECT_FALSE(l->TryLock());
  EXPECT_EQ(acquireOnStrand(*l).get(), ErrNetClosing());
  EXPECT_FALSE(asio::co_spawn(runtime::Strand(), l->Lock(), asio::use_future).get());

  // A free lock closed hands its token to no one.
  AsyncLock free;
  free.Close(ErrClosedPipe());
  EXPECT_FALSE(free.TryLock());
  EXPECT_EQ(acquireOnStrand(free).get(), ErrClosedPipe());

  // Closed and gone while a Lock waits.
  auto gone = std::make_unique<AsyncLock>();
  ASSERT_TRUE(gone->TryLock());
  auto waiting = acquireOnStrand(*gone);
  ASSERT_NE(waiting.wait_for(20ms), std::future_status::ready);
  gone->Close(ErrClosedPipe());
  gone.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), ErrClosedPipe());
}

// A wait that loses a race takes nothing: the lock goes to the next one once it is let go.
TEST(AsyncLockTest, ACancelledWaitTakesNothing) {
  AsyncLock l;
  ASSERT_TRUE(l.TryLock());
  auto raced = asio::co_spawn(runtime::Strand(), FirstOf(l.Acquire(), Sleep(20ms)), asio::use_future).get();
  EXPECT_EQ(raced.index(), 1u);
  auto next = acquireOnStrand(l);
  ASSERT_NE(next.wait_for(20ms), std::future_status::ready);
  l.Unlock();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(next.get());
  EXPECT_FALSE(l.TryLock());
  l.Unlock();
  EXPECT_TRUE(l.TryLock());
}

}  // namespace
}  // namespace korvel
