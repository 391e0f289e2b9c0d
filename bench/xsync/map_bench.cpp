// Concurrent map against std::unordered_map behind a std::shared_mutex: read-only and mixed (80% reads, 10%
// stores, 10% deletes) workloads over 65536 integer or text keys, at 1 to 8 threads.
#include <benchmark/benchmark.h>

#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/common/xsync/map.h"

namespace {

// A power of two, so masking a random number with kKeys - 1 gives an even index from 0 to 65535
// without a division.
constexpr uint64_t kKeys = 1 << 16;

template <class K>
K key(uint64_t i) {
  if constexpr (std::is_same_v<K, std::string>)
    return "conn-" + std::to_string(i);
  else
    return i;
}

// Built on the first call for each key type; the language makes that initialisation thread-safe,
// and afterwards the benchmark threads only read it.
template <class K>
const std::vector<K>& keys() {
  static const std::vector<K> ks = [] {
    std::vector<K> v;
    for (uint64_t i = 0; i < kKeys; i++) v.push_back(key<K>(i));
    return v;
  }();
  return ks;
}

template <class K>
struct XsyncMap {
  korvel::xsync::Map<K, uint64_t> m;
  bool load(const K& k) { return m.Load(k).second; }
  void store(const K& k, uint64_t v) { m.Store(k, v); }
  void erase(const K& k) { m.Delete(k); }
};

// Readers share the mutex and can run side by side; a store or an erase shuts out everyone else.
template <class K>
struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<K, uint64_t> m;
  bool load(const K& k) {
    std::shared_lock lk(mu);
    return m.find(k) != m.end();
  }
  void store(const K& k, uint64_t v) {
    std::unique_lock lk(mu);
    m[k] = v;
  }
  void erase(const K& k) {
    std::unique_lock lk(mu);
    m.erase(k);
  }
};

// One map per pair of M and K, filled with all keys on first use and never deleted. BM_Read and
// BM_Mixed share it, so what a mixed run erases stays missing for later runs in the process; the
// reads are registered first.
template <class M, class K>
M& shared() {
  static M* m = [] {
    auto* p = new M;
    for (uint64_t i = 0; i < kKeys; i++) p->store(keys<K>()[i], i);
    return p;
  }();
  return *m;
}

template <class M, class K>
void BM_Read(benchmark::State& state) {
  auto& m = shared<M, K>();
  const auto& ks = keys<K>();
  // Seeded by thread index, so the threads follow different key sequences that repeat from run to
  // run.
  std::mt19937_64 rng(state.thread_index() + 1);
  uint64_t hits = 0;
  for (auto _ : state) hits += m.load(ks[rng() & (kKeys - 1)]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

template <class M, class K>
void BM_Mixed(benchmark::State& state) {
  auto& m = shared<M, K>();
  const auto& ks = keys<K>();
  std::mt19937_64 rng(state.thread_index() + 1);
  uint64_t hits = 0;
  for (auto _ : state) {
    uint64_t r = rng();
    const K& k = ks[r & (kKeys - 1)];
    // Takes the upper 32 bits while the key uses the lowest 16, so the operation does not depend
    // on the key. Remainders 0 to 7 load, 8 stores and 9 erases.
    unsigned op = (r >> 32) % 10;
    if (op < 8)
      hits += m.load(k);
    else if (op == 8)
      m.store(k, r);
    else
      m.erase(k);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

// The adjacent literals join into one name, such as "BM_Read/xsync/int".
#define MAP_BENCH(fn, M, K, name)                                                                         \
  BENCHMARK_TEMPLATE(fn, M<K>, K)->Name(#fn "/" name)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime()

MAP_BENCH(BM_Read, XsyncMap, uint64_t, "xsync/int");
MAP_BENCH(BM_Read, LockedMap, uint64_t, "locked/int");
MAP_BENCH(BM_Read, XsyncMap, std::string, "xsync/text");
MAP_BENCH(BM_Read, LockedMap, std::string, "locked/text");
MAP_BENCH(BM_Mixed, XsyncMap, uint64_t, "xsync/int");
MAP_BENCH(BM_Mixed, LockedMap, uint64_t, "locked/int");
MAP_BENCH(BM_Mixed, XsyncMap, std::string, "xsync/text");
MAP_BENCH(BM_Mixed, LockedMap, std::string, "locked/text");

}  // namespace

BENCHMARK_MAIN();
