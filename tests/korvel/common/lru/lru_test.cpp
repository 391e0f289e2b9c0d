/*
 * Tests a least-recently-used cache whose entries can be pushed out by size, by age, or by
 * explicit removal. Time comes from a hand-moved clock, so expiry is checked without waiting, and
 * an eviction callback records which keys left and in what order. The last test replays random
 * operations on a plain vector that follows the same rules and compares the two eviction histories
 * after every step.
 */
#include "korvel/common/lru/lru.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace korvel::lru {
namespace {

using namespace std::chrono;
using Cache = LruCache<std::string, int>;

// A wall clock that tests move by hand.
struct FakeClock {
  system_clock::time_point t = system_clock::time_point(seconds(100));
  Clock fn() {
    // The returned function reads t at each call, so moving the clock affects a cache that already
    // exists. It holds a pointer to this object, which therefore has to outlive the cache.
    return [this] { return t; };
  }
  void at(double s) { t = system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(s))); }
};

TEST(LruCache, SizeEvictsLeastRecentlyUsed) {
  std::vector<std::pair<std::string, int>> evicted;
  auto onEvict = [&](const std::string& k, const int& v) { evicted.emplace_back(k, v); };
  {
    Cache c{Cache::WithSize(3), Cache::WithEvict(onEvict)};
    for (auto [k, v] : {std::pair{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}}) c.Set(k, v);
    EXPECT_EQ(evicted, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
    EXPECT_FALSE(c.Exist("a"));
  }
  // The previous cache is destroyed at the end of its block, before the record is cleared, so
  // nothing it reports can leak into the next case.
  evicted.clear();
  {
    Cache c{Cache::WithSize(3), Cache::WithEvict(onEvict)};
    c.Set("a", 1), c.Set("b", 2), c.Set("c", 3);
    // A successful Get moves a behind c, which leaves b as the oldest entry when d arrives.
    EXPECT_EQ(c.Get("a"), std::pair(1, true));
    c.Set("d", 4);
    EXPECT_EQ(evicted, (std::vector<std::pair<std::string, int>>{{"b", 2}}));
  }
  evicted.clear();
  {
    // Exist is not a use.
    Cache c{Cache::WithSize(3), Cache::WithEvict(onEvict)};
    c.Set("a", 1), c.Set("b", 2), c.Set("c", 3);
    EXPECT_TRUE(c.Exist("a"));
    c.Set("d", 4);
    EXPECT_EQ(evicted, (std::vector<std::pair<std::string, int>>{{"a", 1}}));
  }
  evicted.clear();
  {
    // Replacing a key in a full cache moves it to the back and removes nothing.
    Cache c{Cache::WithSize(3), Cache::WithEvict(onEvict)};
    c.Set("a", 1), c.Set("b", 2), c.Set("c", 3);
    c.Set("a", 10);
    EXPECT_TRUE(evicted.empty());
    c.Set("d", 4);
    EXPECT_EQ(evicted, (std::vector<std::pair<std::string, int>>{{"b", 2}}));
    EXPECT_EQ(c.Get("a"), std::pair(10, true));
  }
}

TEST(LruCache, AgeExpiresAtTheSecondOfItsExpiry) {
  FakeClock clk;
  std::vector<std::string> evicted;
  Cache c{Cache::WithAge(10), Cache::WithClock(clk.fn()),
          Cache::WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); })};
  // The current time is cut to whole seconds before the age is added: 100.7 counts as 100, so the
  // entry expires at 110 after living only 9.3 seconds.
  clk.at(100.7);
  c.Set("a", 1);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, system_clock::time_point(seconds(110)));
  clk.at(109.999);
  EXPECT_EQ(c.Get("a"), std::pair(1, true));
  // The expiry second itself already counts as expired. At 109.999 the whole second is 109 and the
  // entry is still valid.
  clk.at(110.0);
  EXPECT_TRUE(c.Exist("a")) << "Exist checks no age";
  // Reading an expired entry removes it and runs the callback, which is why Exist changes from
  // true to false around this call.
  EXPECT_EQ(c.Get("a"), std::pair(0, false));
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  EXPECT_FALSE(c.Exist("a"));
}

TEST(LruCache, UpdateAgeOnGetRenewsOnEveryRead) {
  FakeClock clk;
  Cache c{Cache::WithAge(10), Cache::WithUpdateAgeOnGet(), Cache::WithClock(clk.fn())};
  clk.at(100);
  c.Set("a", 1);
  clk.at(105);
  EXPECT_TRUE(c.Get("a").second);
  clk.at(114);
  // The expiry reported is the renewed one: the read at 105 moved it to 115, and this read at 114
  // moves it to 124.
  EXPECT_EQ(std::get<1>(c.GetWithExpire("a")), system_clock::time_point(seconds(124)));
  clk.at(123);
  EXPECT_TRUE(c.GetOrStore("a", [] { return 9; }).second);
  clk.at(132);
  // Compute renews too, from 132 to 142. The false in the returned pair keeps the entry, whereas
  // true would delete it.
  c.Compute("a", [](int old, bool loaded) {
    EXPECT_TRUE(loaded);
    return std::pair(old + 1, false);
  });
  clk.at(141);
  EXPECT_TRUE(c.Exist("a"));
  // Had Exist at 141 renewed the entry, it would last until 151 and this read would succeed.
  clk.at(142);
  EXPECT_EQ(c.Get("a"), std::pair(0, false)) << "Exist must not have renewed";
}

TEST(LruCache, StaleModeReturnsExpiredEntries) {
  FakeClock clk;
  Cache c{Cache::WithAge(10), Cache::WithStale(true), Cache::WithClock(clk.fn()), Cache::WithSize(2)};
  clk.at(100);
  c.Set("a", 1);
  // The entry is 390 seconds past its expiry, yet stale mode returns it together with the original
  // expiry time, leaving the caller to judge its age.
  clk.at(500);
  auto [v, exp, ok] = c.GetWithExpire("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(exp, system_clock::time_point(seconds(110)));
  c.Set("b", 2);
  c.Set("c", 3);
  EXPECT_FALSE(c.Exist("a")) << "size still evicts";
  EXPECT_TRUE(c.Exist("b"));
}

TEST(LruCache, ExplicitExpiriesWithoutAge) {
  FakeClock clk;
  Cache c{Cache::WithClock(clk.fn())};
  // An explicit expiry is cut to whole seconds, 5.9 to 5. It lies well before the clock's 100, but
  // without a configured age it is only reported and not enforced.
  c.SetWithExpire("past", 1, system_clock::time_point(seconds(5)) + milliseconds(900));
  c.Set("plain", 2);
  auto [v, exp, ok] = c.GetWithExpire("past");
  EXPECT_TRUE(ok);
  EXPECT_EQ(exp, system_clock::time_point(seconds(5)));
  EXPECT_EQ(std::get<1>(c.GetWithExpire("plain")), system_clock::time_point{});
}

TEST(LruCache, SweepOnlyFromTheFront) {
  FakeClock clk;
  Cache c{Cache::WithAge(10), Cache::WithClock(clk.fn())};
  clk.at(100);
  c.Set("a", 1);
  c.Set("b", 2);
  clk.at(105);
  EXPECT_TRUE(c.Get("a").second);  // a: expiry 110 but now behind b
  clk.at(111);
  // The order is now b, a, c. The sweep stops at the first entry that is still valid, here c with
  // expiry 121.
  c.Set("c", 3);                    // sweeps b (front, expired); a at the front now, expired too
  EXPECT_FALSE(c.Exist("b"));
  EXPECT_FALSE(c.Exist("a"));
  clk.at(200);
  c.Set("d", 4);
  c.SetWithExpire("x", 0, system_clock::time_point(seconds(1000)));
  // Exist ignores age, so a false result proves that c was really removed by a sweep and not
  // merely treated as expired.
  EXPECT_FALSE(c.Exist("c"));
  EXPECT_TRUE(c.Exist("x"));
}

TEST(LruCache, ComputeAndDelete) {
  FakeClock clk;
  std::vector<std::string> evicted;
  Cache c{Cache::WithAge(10), Cache::WithClock(clk.fn()),
          Cache::WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); })};
  // Asking to delete a key that is absent stores nothing and evicts nothing, so the callback stays
  // silent.
  EXPECT_EQ(c.Compute("x", [](int, bool) { return std::pair(0, true); }), std::pair(0, false));
  EXPECT_TRUE(evicted.empty());
  EXPECT_EQ(c.Compute("x", [](int old, bool loaded) { return std::pair(old + (loaded ? 10 : 1), false); }),
            std::pair(1, true));
  EXPECT_EQ(c.Compute("x", [](int old, bool) { return std::pair(old + 1, false); }), std::pair(2, true));
  EXPECT_EQ(c.Compute("x", [](int, bool) { return std::pair(0, true); }), std::pair(0, false));
  EXPECT_EQ(evicted, std::vector<std::string>{"x"});

  c.Set("y", 1);
  // The clock starts at 100, so y expires at 110 and this step lands exactly on that second. The
  // callback for y runs, and the function then sees the key as absent.
  clk.t += seconds(10);
  bool sawLoaded = true;
  c.Compute("y", [&](int, bool loaded) {
    sawLoaded = loaded;
    return std::pair(5, false);
  });
  EXPECT_FALSE(sawLoaded) << "a just-expired entry is absent";
  EXPECT_EQ(evicted, (std::vector<std::string>{"x", "y"}));
  int made = 0;
  EXPECT_EQ(c.GetOrStore("z", [&] { return ++made; }), std::pair(1, false));
  // The second value tells whether the key was already present. If the factory ran again here, the
  // result would be 2.
  EXPECT_EQ(c.GetOrStore("z", [&] { return ++made; }), std::pair(1, true));
  c.Delete("z");
  c.Delete("nothing");
  EXPECT_EQ(evicted.back(), "z");
}

TEST(LruCache, ClearAndCloneRunNoCallbackAndCloneSharesRecords) {
  int callbacks = 0;
  auto cb = [&](const std::string&, const int&) { callbacks++; };
  Cache src{Cache::WithSize(10), Cache::WithEvict(cb)};
  Cache dst{Cache::WithSize(2), Cache::WithEvict(cb)};
  dst.Set("old", 0);
  for (int i = 0; i < 5; i++) src.Set("k" + std::to_string(i), i);
  // Cloning replaces the target's contents and copies all five entries, even though the target's
  // size is 2.
  src.CloneTo(dst);
  EXPECT_EQ(callbacks, 0);
  EXPECT_FALSE(dst.Exist("old"));
  for (int i = 0; i < 5; i++) EXPECT_TRUE(dst.Exist("k" + std::to_string(i)));
  src.Set("k3", 33);
  // Set on an existing key updates a record that both caches hold, so the new value shows up in
  // the clone.
  EXPECT_EQ(dst.Get("k3"), std::pair(33, true));
  // dst holds 5 > its size; each insertion removes one front entry.
  dst.Set("n", 1);
  EXPECT_FALSE(dst.Exist("k0"));
  EXPECT_TRUE(dst.Exist("k1"));
  EXPECT_EQ(callbacks, 1);
  // Clearing drops only the source's own entries. The shared records stay reachable through the
  // clone.
  src.Clear();
  EXPECT_EQ(callbacks, 1);
  EXPECT_FALSE(src.Exist("k1"));
  EXPECT_TRUE(dst.Exist("k1"));
}

// Random operations against a simple list model of the same rules (size and age, no stale mode).
TEST(LruCache, AgreesWithModel) {
  FakeClock clk;
  std::mt19937 rng(5);
  struct M {
    std::string k;
    int v;
    int64_t exp;
  };
  std::vector<M> model;  // front = least recently used
  std::vector<std::string> evicted, modelEvicted;
  LruCache<std::string, int> c{Cache::WithSize(8), Cache::WithAge(20), Cache::WithClock(clk.fn()),
                               Cache::WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); })};
  // Whole seconds, as in the cache. Comparing finer times would make the model expire entries at
  // different moments.
  auto now = [&] { return duration_cast<seconds>(clk.t.time_since_epoch()).count(); };
  auto find = [&](const std::string& k) {
    return std::find_if(model.begin(), model.end(), [&](const M& m) { return m.k == k; });
  };
  auto drop = [&](std::vector<M>::iterator it) {
    modelEvicted.push_back(it->k);
    model.erase(it);
  };
  // Stops at the first live entry, so an expired one behind it stays until it reaches the front or
  // is read.
  auto sweep = [&] {
    while (!model.empty() && model.front().exp <= now()) drop(model.begin());
  };
  for (int i = 0; i < 20000; i++) {
    // Sixteen keys compete for eight places, and steps of up to 3 seconds against an age of 20
    // make both size and age evictions occur.
    std::string k = "k" + std::to_string(rng() % 16);
    clk.t += milliseconds(rng() % 3000);
    switch (rng() % 4) {
      case 0: {
        auto [v, ok] = c.Get(k);
        auto it = find(k);
        bool has = it != model.end();
        if (has && it->exp <= now()) {
          // The requested entry leaves before the sweep runs. The histories are compared in order,
          // so swapping these steps would record a different sequence.
          drop(it);
          sweep();
          has = false;
        } else if (has) {
          // Erasing invalidates the iterator, so the entry is copied first. Its expiry is kept,
          // because this cache does not renew on reads.
          M m = *it;
          model.erase(it);
          model.push_back(m);
          ASSERT_EQ(v, m.v);
        }
        ASSERT_EQ(ok, has) << i;
        break;
      }
      case 1:
      case 2: {
        int v = static_cast<int>(rng() % 100);
        c.Set(k, v);
        auto it = find(k);
        if (it != model.end()) {
          model.erase(it);
          model.push_back({k, v, now() + 20});
        } else {
          model.push_back({k, v, now() + 20});
          // Size is enforced before the sweep, and only for a new key. At nine entries one is
          // dropped, even if the sweep would have made room.
          if (model.size() > 8) drop(model.begin());
        }
        sweep();
        break;
      }
      case 3: {
        c.Delete(k);
        if (auto it = find(k); it != model.end()) drop(it);
        break;
      }
    }
    ASSERT_EQ(evicted, modelEvicted) << i;
  }
}

}  // namespace
}  // namespace korvel::lru
