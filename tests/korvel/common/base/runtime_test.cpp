/*
 * Drives contexts and channels from an ordinary test thread while their coroutines run on the
 * shared executor. A test either blocks on a future for a coroutine's result, or spawns it and
 * watches an atomic flag, and meanwhile cancels, closes or receives from outside. The context
 * tests cover callbacks, deadlines, inherited values and waits; the channel tests cover hand-over,
 * order, closing and concurrent senders.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"

namespace korvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a coroutine on the shared pool and waits for its result.
template <class T>
T RunSync(asio::awaitable<T> a) {
  // get() blocks the caller and rethrows what the coroutine threw. Call it from outside the pool,
  // since a blocked pool thread may be the one the coroutine needs.
  return asio::co_spawn(runtime::Executor(), std::move(a), asio::use_future).get();
}

TEST(Context, CancelRunsCallbacksOnceAndPropagates) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  std::atomic<int> calls{0}, stopped{0};
  child->AfterFunc([&] { ++calls; });
  auto reg = child->AfterFunc([&] { ++stopped; });
  // The first Stop withdraws the callback and reports true; the second finds nothing left to
  // withdraw.
  EXPECT_TRUE(reg.Stop());
  EXPECT_FALSE(reg.Stop());
  EXPECT_FALSE(child->Done());
  cancelParent();
  // A repeated cancel must not run the callbacks again, so calls stays at 1.
  cancelParent();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(child->Err().Is(ErrCanceled()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(stopped, 0);
  // Registering on an ended context runs at once.
  child->AfterFunc([&] { ++calls; });
  EXPECT_EQ(calls, 2);
  (void)cancelChild;
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  bool ended = RunSync(ctx->Wait());
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ctx->Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx->Err().Timeout());
  // A child cannot outlive its parent's deadline.
  auto [p, c1] = Context::WithTimeout(Context::Background(), 1h);
  // The child asks for 2h under a parent that ends after 1h, so it must report the parent's
  // deadline.
  auto [ch, c2] = Context::WithTimeout(p, 2h);
  EXPECT_EQ(ch->Deadline(), p->Deadline());
}

TEST(Context, ValuesReachEveryDescendant) {
  static const char a = 0, b = 0;
  auto one = std::make_shared<const int>(1), two = std::make_shared<const int>(2);
  auto root = Context::WithValue(Context::Background(), &a, one);
  auto [cancelable, cancel] = Context::WithCancel(root);
  auto timed = Context::WithTimeout(cancelable, 30s).first;
  // The lookup has to pass a timed and a cancelable layer, neither of which holds the value. Keys
  // are told apart by address, so &b finds nothing although both chars hold 0.
  EXPECT_EQ(timed->Value(&a), one);
  EXPECT_EQ(timed->Value(&b), nullptr);
  auto shadowed = Context::WithValue(Context::WithValue(timed, &b, one), &a, two);
  EXPECT_EQ(shadowed->Value(&a), two);
  EXPECT_EQ(shadowed->Value(&b), one);
  EXPECT_EQ(timed->Value(&a), one) << "a child's value stays below it";
  EXPECT_EQ(Context::Background()->Value(&a), nullptr);
  cancel();
  EXPECT_TRUE(shadowed->Done()) << "a value child ends with its parent";
}

TEST(Context, WaitIsCancellable) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto r = RunSync([](ContextPtr c) -> asio::awaitable<Result<int>> {
    // Only the 20ms limit can end this wait, because nobody cancels ctx. The error is therefore
    // the helper's time-out, and ctx itself stays live.
    co_return co_await WithTimeout<int>(
        [](ContextPtr c) -> asio::awaitable<Result<int>> {
          co_await c->Wait();
          co_return 1;
        }(c),
        20ms);
  }(ctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout()));
  EXPECT_FALSE(ctx->Done());
}

TEST(Context, WaitRacingCancelFromAnotherThread) {
  // The cancel may land while the wait is still registering; the waiter must neither hang nor touch freed state.
  for (int i = 0; i < 300; ++i) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto fut = asio::co_spawn(runtime::Executor(), ctx->Wait(), asio::use_future);
    std::thread t([c = cancel] { c(); });
    EXPECT_TRUE(fut.get());
    t.join();
  }
}

TEST(Chan, ZeroSlotsSendWaitsForReceiver) {
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // no receiver waiting
  std::atomic<bool> delivered{false};
  // Channel and flag are passed as parameters, which live in the coroutine frame; captures would
  // die with the temporary lambda.
  runtime::Spawn([](Chan<int> ch, std::atomic<bool>& d) -> asio::awaitable<void> {
    auto r = co_await ch.Send(7);
    d = r.has_value();
  }(ch, delivered));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(delivered);  // still waiting: nobody received
  auto v = RunSync(ch.Recv());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 7);
  // The receiver can return before the sender has resumed and set the flag, so this polls for up
  // to 100 * 5ms.
  for (int i = 0; i < 100 && !delivered; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(delivered);
}

TEST(Chan, SlotsOrderCloseAndCancel) {
  Chan<std::string> ch(2);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_TRUE(ch.TrySend("b"));
  EXPECT_FALSE(ch.TrySend("c"));
  EXPECT_EQ(ch.Len(), 2u);
  // A blocked sender whose wait is cancelled gets ErrCanceled and its value is not delivered.
  auto r = RunSync([](Chan<std::string> ch) -> asio::awaitable<Result<Result<>>> {
    co_return co_await WithTimeout<Result<>>(
        [](Chan<std::string> ch) -> asio::awaitable<Result<Result<>>> { co_return co_await ch.Send("x"); }(ch), 20ms);
  }(ch));
  // The outer Result says whether the time limit was kept, the inner one what Send reported.
  ASSERT_FALSE(r);
  ch.Close();
  // Closing leaves the buffered values to be received in order; only then does Recv come back
  // empty.
  EXPECT_EQ(*RunSync(ch.Recv()), "a");
  EXPECT_EQ(*RunSync(ch.Recv()), "b");
  EXPECT_FALSE(RunSync(ch.Recv()).has_value());
  auto sent = RunSync(ch.Send("late"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().Is(ErrChanClosed()));
}

TEST(Chan, CloseWakesWaitingReceivers) {
  Chan<int> ch;
  auto fut = asio::co_spawn(runtime::Executor(), ch.Recv(), asio::use_future);
  // Gives the receiver time to block, so that Close meets a waiting one.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  EXPECT_FALSE(fut.get().has_value());
}

TEST(Chan, ManyProducersOneConsumer) {
  Chan<int> ch(4);
  constexpr int kProducers = 8, kEach = 500;
  for (int p = 0; p < kProducers; ++p) {
    runtime::Spawn([](Chan<int> ch) -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i) co_await ch.Send(1);
    }(ch));
  }
  int sum = RunSync([](Chan<int> ch) -> asio::awaitable<int> {
    int s = 0;
    // Takes exactly 8 * 500 = 4000 values of 1, so a lost value would leave this loop waiting and
    // a wrong one would change the sum.
    for (int i = 0; i < kProducers * kEach; ++i) s += *co_await ch.Recv();
    co_return s;
  }(ch));
  EXPECT_EQ(sum, kProducers * kEach);
}

}  // namespace
}  // namespace korvel
