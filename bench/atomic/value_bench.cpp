// TypedValue reads against std::atomic<std::shared_ptr> (a lock and a shared count per read in libstdc++ 12):
// a time point and a short text, read by 1 to 8 threads, with and without a writer replacing the value.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "korvel/common/atomic/value.h"

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

template <class T>
T sample(int64_t i) {
  if constexpr (std::is_same_v<T, std::string>)
    return "eth" + std::to_string(i % 8);
  else
    return TimePoint(std::chrono::nanoseconds(i));
}

template <class T>
struct cell {
  korvel::atomic::TypedValue<T> v{sample<T>(0)};
  T load() const { return v.Load(); }
  void store(T x) { v.Store(std::move(x)); }
};

template <class T>
struct sharedPtrCell {
  std::atomic<std::shared_ptr<const T>> v{std::make_shared<const T>(sample<T>(0))};
  T load() const { return *v.load(); }
  void store(T x) { v.store(std::make_shared<const T>(std::move(x))); }
};

// Thread 0 also writes every 64th iteration when `writes` is set.
template <class C, class T>
void BM_Load(benchmark::State& state) {
  static C c;
  bool writes = state.range(0) != 0;
  int64_t i = 0;
  for (auto _ : state) {
    if (writes && state.thread_index() == 0 && (++i & 63) == 0) c.store(sample<T>(i));
    benchmark::DoNotOptimize(c.load());
  }
}

#define LOAD_BENCH(C, T)                                                                  \
  BENCHMARK_TEMPLATE(BM_Load, C<T>, T)->ArgName("writes")->Arg(0)->Arg(1)->ThreadRange(1, 8)->UseRealTime()

LOAD_BENCH(cell, TimePoint);
LOAD_BENCH(sharedPtrCell, TimePoint);
LOAD_BENCH(cell, std::string);
LOAD_BENCH(sharedPtrCell, std::string);

}  // namespace

BENCHMARK_MAIN();
