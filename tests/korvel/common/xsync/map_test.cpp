/*
 * Exercises the concurrent hash map, first one operation at a time on a single thread and then
 * with many threads at once. The single-threaded tests fix the return pairs of each operation and
 * read Stats to see when the table grows, shrinks or is cleared. One test holds a chain locked
 * from inside a Compute function to stall a grow while Clear runs. The stress template lets eight
 * threads share a map while each checks results against a private model, and the models are
 * compared with the whole map after the threads have joined.
 */
#include "korvel/common/xsync/map.h"

#include <gtest/gtest.h>

#include <barrier>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace korvel::xsync {
namespace {

TEST(Map, ZeroMapAnswersAndReportsItsFirstTable) {
  Map<std::string, int> m;
  auto [v, ok] = m.Load("missing");
  EXPECT_EQ(v, 0);
  EXPECT_FALSE(ok);

  auto s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalBuckets, 32);
  EXPECT_EQ(s.EmptyBuckets, 32);
  // 160 slots over 32 buckets means five entries to a bucket before it has to chain.
  EXPECT_EQ(s.Capacity, 160);
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(s.Counter, 0);
  EXPECT_EQ(s.CounterLen, 8);
  EXPECT_EQ(s.MinEntries, 0);
  EXPECT_EQ(s.MaxEntries, 0);
  EXPECT_EQ(s.TotalGrowths, 0);
  EXPECT_EQ(s.TotalShrinks, 0);
}

TEST(Map, StatsText) {
  EXPECT_EQ(MapStats{}.ToString(),
            "MapStats{\n"
            "RootBuckets:  0\nTotalBuckets: 0\nEmptyBuckets: 0\nCapacity:     0\nSize:         0\n"
            "Counter:      0\nCounterLen:   0\nMinEntries:   0\nMaxEntries:   0\nTotalGrowths: 0\n"
            "TotalShrinks: 0\n"
            "}\n");
  MapStats s;
  s.Capacity = 160;
  // A negative value shows that the fields are printed as signed numbers.
  s.TotalShrinks = -3;
  auto text = s.ToString();
  EXPECT_NE(text.find("\nCapacity:     160\n"), std::string::npos);
  EXPECT_NE(text.find("\nTotalShrinks: -3\n"), std::string::npos);
}

TEST(Map, WriteOperationResults) {
  Map<std::string, int> m;
  using R = std::pair<int, bool>;

  // The flag tells whether the key was there before. An absent key gives back the value just
  // stored, a present one the value it replaced, so the second call returns 1 although 2 is now in
  // the map.
  EXPECT_EQ(m.LoadAndStore("a", 1), R(1, false));
  EXPECT_EQ(m.LoadAndStore("a", 2), R(1, true));
  EXPECT_EQ(m.LoadOrStore("a", 9), R(2, true));
  EXPECT_EQ(m.LoadOrStore("b", 3), R(3, false));

  int calls = 0;
  // The function must not run for a key that is present. calls is therefore still 0 at the next
  // line, where the first run makes it 1 and yields 11.
  EXPECT_EQ(m.LoadOrStoreFn("b", [&] { return ++calls; }), R(3, true));
  EXPECT_EQ(m.LoadOrStoreFn("c", [&] { return ++calls + 10; }), R(11, false));
  EXPECT_EQ(calls, 1);

  // Here the function's bool means cancel: true stores nothing and the caller gets a zero value
  // with false, while false stores the 7.
  EXPECT_EQ(m.LoadOrCompute("d", [] { return std::pair(7, true); }), R(0, false));
  EXPECT_FALSE(m.Load("d").second);
  EXPECT_EQ(m.LoadOrCompute("d", [] { return std::pair(7, false); }), R(7, false));
  EXPECT_EQ(m.Load("d"), R(7, true));

  EXPECT_EQ(m.LoadAndDelete("zz"), R(0, false));
  EXPECT_EQ(m.LoadAndDelete("d"), R(7, true));
  m.Delete("c");
  EXPECT_FALSE(m.Load("c").second);
  // Of the four keys stored, "c" and "d" were deleted, which leaves "a" and "b".
  EXPECT_EQ(m.Size(), 2);
}

TEST(Map, ComputeActions) {
  // result is what Compute returns and after is what a following Load sees. They differ when a
  // present key is deleted: Compute hands back the old value 1 with false, and Load then finds
  // nothing.
  struct Case {
    bool present;
    ComputeOp op;
    std::pair<int, bool> result;
    std::pair<int, bool> after;
  };
  const Case cases[] = {
      {true, ComputeUpdate, {5, true}, {5, true}},   {true, ComputeCancel, {1, true}, {1, true}},
      {true, ComputeDelete, {1, false}, {0, false}}, {false, ComputeUpdate, {5, true}, {5, true}},
      {false, ComputeCancel, {0, false}, {0, false}}, {false, ComputeDelete, {0, false}, {0, false}},
  };
  for (const auto& c : cases) {
    Map<uint32_t, int> m;
    if (c.present) m.Store(7, 1);
    // Starts as the opposite of the expected value, so a Compute that never calls the function
    // fails the check below.
    bool seenLoaded = !c.present;
    auto r = m.Compute(7, [&](int old, bool loaded) {
      seenLoaded = loaded;
      EXPECT_EQ(old, c.present ? 1 : 0);
      // The function offers 5 for every operation, so a cancel or delete that stored it by mistake
      // would show in the Load.
      return std::pair<int, ComputeOp>(5, c.op);
    });
    EXPECT_EQ(seenLoaded, c.present);
    EXPECT_EQ(r, c.result) << c.present << " " << c.op;
    EXPECT_EQ(m.Load(7), c.after) << c.present << " " << c.op;
    EXPECT_EQ(m.Size(), c.after.second ? 1 : 0);
  }
}

TEST(Map, GrowKeepsEntriesAndShrinksBackOnlyWhenNearlyEmpty) {
  Map<uint64_t, uint64_t> m;
  std::vector<uint64_t> keys;
  // Stops at the first growth, whenever that comes, because the exact entry count depends on how
  // the keys spread over the buckets. The check inside runs before the store, so keys.size() is
  // the number of entries already in the map.
  for (uint64_t k = 1; m.Stats().TotalGrowths == 0; k++) {
    if (keys.size() <= 120) {
      EXPECT_EQ(m.Stats().RootBuckets, 32) << "grew with " << keys.size() << " entries";
    }
    m.Store(k, k * 3);
    keys.push_back(k);
  }
  // A growth caused by any of the first 120 stores ends the loop with a short key list and is
  // caught here.
  EXPECT_GT(keys.size(), 120u);
  auto s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 64);
  EXPECT_EQ(s.TotalGrowths, 1);
  EXPECT_EQ(s.Size, static_cast<intptr_t>(keys.size()));
  EXPECT_EQ(s.Counter, s.Size);
  EXPECT_EQ(s.CounterLen, 8);
  for (auto k : keys) ASSERT_EQ(m.Load(k), std::pair(k * 3, true));

  for (size_t i = 0; i < keys.size(); i++) {
    // Counts the entries before this deletion. The table must stay at 64 buckets while three or
    // more remain and may shrink only at two or fewer.
    intptr_t left = static_cast<intptr_t>(keys.size() - i);
    if (left > 2) {
      ASSERT_EQ(m.Stats().RootBuckets, 64) << "shrank with " << left << " entries";
    }
    m.Delete(keys[i]);
  }
  s = m.Stats();
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalShrinks, 1);
  EXPECT_EQ(s.TotalGrowths, 1);
  EXPECT_EQ(s.Size, 0);

  // At the minimum length a bucket that empties tries a shrink that does nothing.
  m.Store(1, 1);
  m.Delete(1);
  EXPECT_EQ(m.Stats().RootBuckets, 32);
  EXPECT_EQ(m.Stats().TotalShrinks, 1);
}

TEST(Map, ClearDropsEntriesKeepsCounters) {
  Map<std::string, int> m;
  for (int i = 0; i < 500; i++) m.Store("k" + std::to_string(i), i);
  auto before = m.Stats();
  // The checks on the table length and the growth counter mean something only if the 500 stores
  // made the table grow.
  ASSERT_GT(before.TotalGrowths, 0);
  m.Clear();
  auto s = m.Stats();
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(s.RootBuckets, 32);
  EXPECT_EQ(s.TotalGrowths, before.TotalGrowths);
  // Going back to 32 buckets through Clear is not counted as a shrink.
  EXPECT_EQ(s.TotalShrinks, before.TotalShrinks);
  EXPECT_FALSE(m.Load("k1").second);
  m.Store("k1", 1);
  EXPECT_EQ(m.Load("k1"), std::pair(1, true));
}

// A chain lock held by a Compute function stalls a grow; a Clear that arrives meanwhile must wait for the grow
// and then still clear.
TEST(Map, ClearDuringGrowWaitsThenClears) {
  Map<uint64_t, int> m;
  // 120 entries never grow a 32-bucket table; the writers below push it over while one chain is held.
  std::vector<uint64_t> before;
  for (uint64_t k = 1; k <= 120; k++) {
    m.Store(k, 1);
    before.push_back(k);
  }
  ASSERT_EQ(m.Stats().TotalGrowths, 0);
  std::atomic<bool> locked{false}, release{false}, stop{false};
  std::thread holder([&] {
    // Key 0 is used by neither the first 120 stores nor the writers. The function runs with its
    // chain locked, so spinning here keeps a grow from moving that chain.
    m.Compute(0, [&](int, bool) {
      locked = true;
      while (!release) std::this_thread::yield();
      return std::pair<int, ComputeOp>(1, ComputeUpdate);
    });
  });
  while (!locked) std::this_thread::yield();

  // Several writers, so that one stuck behind the held chain does not keep the others from growing.
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      // Writer w steps by 8 from 1000 + w, so no two writers store the same key.
      for (uint64_t k = 1000 + w; !stop; k += kWriters) m.Store(k, 1);
    });
  }
  while (m.Stats().TotalGrowths == 0) std::this_thread::yield();
  stop = true;
  std::atomic<bool> cleared{false};
  std::thread clearer([&] {
    m.Clear();
    cleared = true;
  });
  // Gives a Clear that does not wait enough time to return and be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(cleared) << "Clear returned while the grow was still stalled";
  // Must come before the joins: the holder spins on this flag, and the clearer and any writer
  // caught in the grow cannot finish until the holder lets go of its chain.
  release = true;
  holder.join();
  clearer.join();
  for (auto& t : writers) t.join();

  // Only the writers' last stores, which may land after the clear, can remain.
  EXPECT_FALSE(m.Load(0).second);
  for (auto k : before) ASSERT_FALSE(m.Load(k).second) << k;
  // Once stop is set, each writer can complete at most the one store it had already begun.
  EXPECT_LE(m.Size(), kWriters);
  EXPECT_EQ(m.Stats().RootBuckets, 32);
}

TEST(Map, RangeStopsAndToleratesDeletesFromTheVisitor) {
  Map<int, int> m;
  for (int i = 0; i < 300; i++) m.Store(i, i);
  int visits = 0;
  m.Range([&](int, int) {
    visits++;
    return false;
  });
  EXPECT_EQ(visits, 1);

  visits = 0;
  // Returns true for the first two visits and false on the third, which still counts as a visit.
  m.RangeRelaxed([&](int, int) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);

  std::vector<bool> seen(300);
  m.All()([&](int k, int v) {
    EXPECT_EQ(k, v);
    // Each key must come up just once, even though the visitor deletes entries from the table
    // being walked.
    EXPECT_FALSE(seen[k]);
    seen[k] = true;
    m.Delete(k);
    return true;
  });
  for (bool b : seen) EXPECT_TRUE(b);
  EXPECT_EQ(m.Size(), 0);
}

TEST(Map, DeleteMatching) {
  Map<int, int> m;
  for (int i = 0; i < 200; i++) m.Store(i, i);
  // The visitor returns two flags: delete this entry, and stop after it. The call returns the
  // number of entries deleted.
  EXPECT_EQ(m.DeleteMatching([](int, int) { return std::pair(false, false); }), 0);
  EXPECT_EQ(m.Size(), 200);
  int first = -1;
  EXPECT_EQ(m.DeleteMatching([&](int k, int) {
    EXPECT_EQ(first, -1) << "called again after stop";
    first = k;
    return std::pair(true, true);
  }),
            1);
  EXPECT_FALSE(m.Load(first).second);
  EXPECT_EQ(m.Size(), 199);
  // The keys 0 to 199 hold 100 even numbers, and which key was visited first is not fixed. If it
  // was 8, 99 evens and 100 odds remain; if it was 7, 100 evens and 99 odds.
  int evens = first % 2 == 0 ? 99 : 100;
  EXPECT_EQ(m.DeleteMatching([](int k, int) { return std::pair(k % 2 == 0, false); }), evens);
  EXPECT_EQ(m.Size(), 199 - evens);
  m.Range([](int k, int) {
    EXPECT_EQ(k % 2, 1);
    return true;
  });
  EXPECT_EQ(m.DeleteMatching([](int, int) { return std::pair(true, false); }), 199 - evens);
  auto s = m.Stats();
  EXPECT_EQ(s.Size, 0);
  EXPECT_EQ(s.RootBuckets, 32) << "emptying the map shrinks it once per call";
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kOpsPerThread = 100'000;
#else
// With phases of 40000 steps both counts end in a filling phase: 100,000 steps give fill, drain
// and half a fill, and 1,000,000 give 25 phases. The maps compared at the end are therefore not
// empty.
constexpr int kOpsPerThread = 1'000'000;
#endif

// Each thread owns the keys congruent to its index and checks every result against its own model; all
// threads share the buckets, the counters and the resizes. Readers also look at other threads' keys, whose
// values must always belong to the key. Phases alternate between filling and draining, forcing grows and
// shrinks while the others run.
template <class K, class MakeKey>
void stress(MakeKey makeKey, uint64_t keysPerThread) {
  constexpr int kThreads = 8;
  Map<K, uint64_t> m;
  // Sized before the threads start and indexed by thread, so the models need no lock.
  std::vector<std::unordered_map<uint64_t, uint64_t>> models(kThreads);
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  constexpr int kPhase = 40000;
  // Every thread must run the same number of steps and never leave the loop early, or the others
  // would wait here forever.
  std::barrier phase(kThreads);
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&, t] {
      // Fixed seeds repeat each thread's choice of operations on every run; only the interleaving
      // varies.
      std::mt19937_64 rng(t * 7919 + 1);
      auto& model = models[t];
      auto fail = [&] { failures++; };
      for (int i = 0; i < kOpsPerThread; i++) {
        // Phases switch together, so that a drain empties the whole map, not one thread's share of it.
        if (i % kPhase == 0 && i > 0) phase.arrive_and_wait();
        bool filling = (i / kPhase) % 2 == 0;
        // Thread 3 drawing 5 gets id 43, and 43 % 8 is 3 again, so no other thread writes this key
        // and the model can predict every result.
        uint64_t id = (rng() % keysPerThread) * kThreads + t;
        K key = makeKey(id);
        // Dividing by 1000 gives the id back: id 43 at step 2017 stores 43017. That lets any
        // reader check a value it did not write.
        uint64_t val = id * 1000 + (i % 1000);
        auto it = model.find(id);
        bool has = it != model.end();
        uint64_t old = has ? it->second : 0;
        unsigned op = rng() % 10;
        // Turns the inserting operations into deletes while draining. Together with cases 2, 3 and
        // 6, which also remove then, seven of the ten operations empty the map.
        if (!filling && (op == 4 || op == 5 || op == 7)) op = 8;
        switch (op) {
          case 0:
          case 1: {
            auto [v, ok] = m.Load(key);
            if (ok != has || v != old) fail();
            uint64_t other = (rng() % keysPerThread) * kThreads + (rng() % kThreads);
            auto [ov, ook] = m.Load(makeKey(other));
            // The key's owner may be changing it at this moment, so neither presence nor the exact
            // value can be predicted, only that the value belongs to the key.
            if (ook && ov / 1000 != other) fail();
            break;
          }
          case 2:
          case 3:
            if (filling) {
              m.Store(key, val);
              model[id] = val;
            } else {
              auto [v, ok] = m.LoadAndDelete(key);
              if (ok != has || v != old) fail();
              model.erase(id);
            }
            break;
          case 4: {
            auto [v, loaded] = m.LoadOrStore(key, val);
            if (loaded != has || v != (has ? old : val)) fail();
            if (!has) model[id] = val;
            break;
          }
          case 5: {
            auto [v, loaded] = m.LoadAndStore(key, val);
            if (loaded != has || v != (has ? old : val)) fail();
            model[id] = val;
            break;
          }
          case 6: {
            auto [v, ok] = m.Compute(key, [&](uint64_t o, bool loaded) {
              if (loaded != has || o != old) fail();
              // Both outcomes return false with the old value, which is 0 for an absent key, so
              // one check below covers both.
              if (!filling) return std::pair<uint64_t, ComputeOp>(0, loaded ? ComputeDelete : ComputeCancel);
              return std::pair<uint64_t, ComputeOp>(val, ComputeUpdate);
            });
            if (!filling) {
              if (ok || v != old) fail();
              model.erase(id);
            } else {
              if (!ok || v != val) fail();
              model[id] = val;
            }
            break;
          }
          case 7: {
            auto [v, loaded] = m.LoadOrStoreFn(key, [&] { return val; });
            if (loaded != has || v != (has ? old : val)) fail();
            if (!has) model[id] = val;
            break;
          }
          case 8:
            m.Delete(key);
            model.erase(id);
            break;
          case 9:
            if (i % 64 == 0) {
              int64_t n = m.Size();
              // While other threads write there is no exact size to expect, only the range from 0
              // to all 32768 possible keys.
              if (n < 0 || n > int64_t(keysPerThread * kThreads)) fail();
            } else {
              auto [v, ok] = m.Load(key);
              if (ok != has || v != old) fail();
            }
            break;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);

  size_t total = 0;
  for (int t = 0; t < kThreads; t++) {
    total += models[t].size();
    for (auto& [id, v] : models[t]) ASSERT_EQ(m.Load(makeKey(id)), std::pair(v, true)) << id;
  }
  EXPECT_EQ(m.Size(), static_cast<intptr_t>(total));
  size_t ranged = 0;
  m.Range([&](const K&, uint64_t) {
    ranged++;
    return true;
  });
  EXPECT_EQ(ranged, total);
  auto s = m.Stats();
  EXPECT_EQ(s.Size, static_cast<intptr_t>(total));
  // Without real resizes in both directions, agreement with the models would prove little.
  EXPECT_GT(s.TotalGrowths, 2);
  EXPECT_GT(s.TotalShrinks, 0) << s.ToString();
}

TEST(MapStress, IntegerKeysAgreeWithModelThroughGrowAndShrink) {
  stress<uint64_t>([](uint64_t id) { return id; }, 4096);
}

TEST(MapStress, TextKeysAgreeWithModelThroughGrowAndShrink) {
  stress<std::string>([](uint64_t id) { return "conn-" + std::to_string(id); }, 4096);
}

}  // namespace
}  // namespace korvel::xsync
