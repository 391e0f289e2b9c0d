/*
 * Drives a pool of plain integers through its factory, age limit, size limit and shared ownership.
 * The fixture supplies the factory, a clock that moves by hand and an eviction callback that
 * records values, so expiry is tested without sleeping. Objects put in by the tests are small
 * numbers and those made by the factory start at 1001, which tells reuse from creation.
 */
#include "korvel/component/pool/pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <vector>

#include "korvel/common/base/runtime.h"

namespace korvel::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono;

// Blocks the calling thread until the coroutine has finished on the runtime's executor, so call it
// from the test thread and not from a coroutine there.
template <class T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(runtime::Executor(), std::move(a), asio::use_future).get();
}

// The callbacks capture this, so the fixture must be declared before the pools that use it and so
// outlive them; a pool may still call evict while it is being destroyed.
struct Fixture {
  steady_clock::time_point t{};
  int made = 0;
  ContextPtr lastCtx;
  std::vector<int> evicted;

  Pool<int>::Factory factory() {
    return [this](ContextPtr ctx) -> asio::awaitable<Result<int>> {
      lastCtx = ctx;
      co_return 1000 + ++made;
    };
  }
  Pool<int>::Option clock() {
    return Pool<int>::WithClock([this] { return t; });
  }
  Pool<int>::Option evict() {
    return Pool<int>::WithEvict([this](int v) { evicted.push_back(v); });
  }
};

TEST(Pool, FactoryWhenEmptyAndItsErrorUnchanged) {
  Fixture f;
  Pool<int> p(f.factory());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_EQ(run(p.GetContext(ctx)).value(), 1001);
  EXPECT_EQ(f.lastCtx, ctx);
  Error boom("dial failed");
  Pool<int> bad([&](ContextPtr) -> asio::awaitable<Result<int>> { co_return Fail(boom); });
  auto r = run(bad.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), boom);
}

TEST(Pool, AgeBoundaryInWholeMilliseconds) {
  Fixture f;
  Pool<int> p(f.factory(), {Pool<int>::WithAge(15000), f.clock(), f.evict()});
  p.Put(1);  // at 0
  f.t += microseconds(1);
  p.Put(2);
  f.t += microseconds(999);
  p.Put(3);  // at 1 ms
  f.t = steady_clock::time_point{} + microseconds(15000900);
  // 1 is 15000.9 ms old: counts as 15000, still young enough.
  EXPECT_EQ(run(p.Get()).value(), 1);
  // 2 was put in at 0.001 ms and is now exactly 15001 ms old. 3 came at 1 ms and is 15000.001 ms
  // old, which counts as 15000.
  f.t = steady_clock::time_point{} + milliseconds(15001) + microseconds(1);
  // 2 is 15001 ms old: evicted; 3 is 15000 ms old: handed out.
  EXPECT_EQ(run(p.Get()).value(), 3);
  EXPECT_EQ(f.evicted, std::vector<int>{2});
  EXPECT_EQ(run(p.Get()).value(), 1001);

  // Without WithAge an idle object does not expire.
  Pool<int> forever(f.factory(), {f.clock()});
  forever.Put(7);
  f.t += hours(1000);
  EXPECT_EQ(run(forever.Get()).value(), 7);
}

TEST(Pool, FullPoolEvictsTheNewcomer) {
  Fixture f;
  {
    Pool<int> p(f.factory(), {Pool<int>::WithSize(10), f.evict()});
    for (int i = 1; i <= 11; i++) p.Put(i);
    EXPECT_EQ(f.evicted, std::vector<int>{11});
    // Objects come out oldest first.
    EXPECT_EQ(run(p.Get()).value(), 1);
  }
  // The pool's end has just evicted the nine objects left in it, 2 to 10; they would disturb the
  // next comparison.
  f.evicted.clear();
  Pool<int> none(f.factory(), {Pool<int>::WithSize(0), f.evict()});
  none.Put(5);
  EXPECT_EQ(f.evicted, std::vector<int>{5});
  EXPECT_EQ(run(none.Get()).value(), 1001);

  // Without a callback, overflowing and expired objects are dropped.
  Pool<int> quiet(f.factory(), {Pool<int>::WithSize(1), Pool<int>::WithAge(1), f.clock()});
  quiet.Put(1);
  quiet.Put(2);
  f.t += milliseconds(5);
  // 2 did not fit beside 1, and 1 is 5 ms old with a limit of 1 ms, so the factory makes its
  // second object.
  EXPECT_EQ(run(quiet.Get()).value(), 1002);
}

TEST(Pool, LastHolderRecyclesIdleObjects) {
  Fixture f;
  {
    Pool<int> p(f.factory(), {f.evict()});
    Pool<int> copy = p;
    p.Put(1), p.Put(2), p.Put(3);
    {
      // The move hands this holder's share to gone, whose end must not empty the pool while copy
      // still holds it.
      Pool<int> gone = std::move(p);
    }
    EXPECT_TRUE(f.evicted.empty()) << "a holder is left";
    EXPECT_EQ(run(copy.Get()).value(), 1);  // out with the caller: not recycled
  }
  EXPECT_EQ(f.evicted, (std::vector<int>{2, 3}));
}

}  // namespace
}  // namespace korvel::pool
