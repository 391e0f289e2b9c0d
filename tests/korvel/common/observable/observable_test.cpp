/*
 * Checks how an observable fans items out to subscribers, each with its own bounded queue. Items
 * come either from a source channel, whose closing ends the subscriptions, or from direct Publish
 * calls on an observable without a source. The tests then empty the queues to see which items were
 * kept, in what order, and how many were dropped.
 */
#include "korvel/common/observable/observable.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

namespace korvel::observable {
namespace {

namespace asio = boost::asio;

// Blocking here keeps f alive until its coroutine ends. A lambda coroutine reaches its captures
// through the closure object, so returning earlier would leave them dangling.
template <class F>
auto runCoro(F f) {
  return asio::co_spawn(runtime::Executor(), f(), asio::use_future).get();
}

// Returns only once the queue has been closed and emptied, so draining a subscription that is
// still open would hang.
asio::awaitable<std::vector<int>> drain(Subscription<int> sub) {
  std::vector<int> out;
  while (auto v = co_await sub->Recv()) out.push_back(*v);
  co_return out;
}

TEST(Observable, EverySubscriberGetsEveryLaterItemInOrderAndEndsWithTheSource) {
  Chan<int> src;
  auto o = Observable<int>::NewObservable(src);
  // With nobody subscribed the item is taken and dropped. The loop takes -2 only after it has
  // handled -1; whether -2 reaches the subscribers made meanwhile is a race, so it is ignored.
  runCoro([&]() -> asio::awaitable<void> {
    (void)co_await src.Send(-1);
    (void)co_await src.Send(-2);
  });
  auto a = o->Subscribe().value();
  auto b = o->Subscribe().value();
  runCoro([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) (void)co_await src.Send(i);
    src.Close();
  });
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i) want[static_cast<size_t>(i)] = i;
  auto withoutRace = [](std::vector<int> v) {
    if (!v.empty() && v.front() == -2) v.erase(v.begin());
    return v;
  };
  EXPECT_EQ(withoutRace(runCoro([&] { return drain(a); })), want);
  EXPECT_EQ(withoutRace(runCoro([&] { return drain(b); })), want);

  // Both drains have returned, so the source's end has already been handled and a new subscription
  // is refused.
  auto late = o->Subscribe();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "observable is closed");
  o->UnSubscribe(a);  // still removes the closed entry; no effect beyond that
}

TEST(Observable, SubscriptionMadeAfterADeliveryMissesThatItem) {
  Observable<int> o;
  auto a = o.Subscribe().value();
  o.Publish(1);
  auto b = o.Subscribe().value();
  o.Publish(2);
  EXPECT_EQ(a->TryRecv(), 1);
  EXPECT_EQ(a->TryRecv(), 2);
  EXPECT_EQ(b->TryRecv(), 2);
  // The queue is still open but empty, and TryRecv returns at once without waiting.
  EXPECT_EQ(b->TryRecv(), std::nullopt);
}

TEST(Observable, UnSubscribeTwiceEndsTheQueueAfterItsItems) {
  Observable<int> o;
  auto a = o.Subscribe().value();
  o.Publish(1);
  o.Publish(2);
  // Items 1 and 2 stay readable after this; the repeated call changes nothing, and item 3 is not
  // delivered.
  o.UnSubscribe(a);
  o.UnSubscribe(a);
  o.Publish(3);
  EXPECT_EQ(runCoro([&] { return drain(a); }), (std::vector<int>{1, 2}));
}

TEST(Observable, StalledSubscriberLosesItsOldestItemsAndHoldsUpNobody) {
  Chan<int> src;
  auto o = Observable<int>::NewObservable(src);
  auto stalled = o->Subscribe().value();
  auto reader = o->Subscribe().value();
  constexpr int n = 1000;
  constexpr int batch = 100;  // below the queue size, so the live reader never falls behind
  std::vector<int> all;
  runCoro([&]() -> asio::awaitable<void> {
    for (int i = 0; i < n; i += batch) {
      for (int j = i; j < i + batch; ++j) (void)co_await src.Send(j);
      // Reading back each batch before sending the next keeps at most 100 items waiting for this
      // subscriber.
      for (int j = 0; j < batch; ++j) {
        auto v = co_await reader->Recv();
        if (v) all.push_back(*v);
      }
    }
    src.Close();
  });
  ASSERT_EQ(all.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i);

  // The oldest items give way to new ones: with a queue of 200, 1000 - 200 = 800 are dropped and
  // 800 to 999 remain.
  EXPECT_EQ(stalled->Dropped(), static_cast<uint64_t>(n - kSubscriberQueueSize));
  auto kept = runCoro([&] { return drain(stalled); });
  ASSERT_EQ(kept.size(), kSubscriberQueueSize);
  EXPECT_EQ(kept.front(), n - static_cast<int>(kSubscriberQueueSize));
  EXPECT_EQ(kept.back(), n - 1);
}

TEST(Observable, UnSubscribeOfAStalledFullSubscriberReturns) {
  Observable<int> o;
  auto s = o.Subscribe().value();
  for (int i = 0; i < 500; ++i) o.Publish(i);
  o.UnSubscribe(s);  // would wait for ever if delivery blocked on the full queue
  // 500 published less the 200 that fit.
  EXPECT_EQ(s->Dropped(), 300u);
}

}  // namespace
}  // namespace korvel::observable
