// The fake-IP pool's Lookup on 1 to 16 threads (new hosts and repeats), in memory and over the cache file, and
// the cache file's writes per second including their commits.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "korvel/component/fakeip/pool.h"
#include "korvel/component/profile/cachefile/cachefile.h"
#include "korvel/log/log.h"

namespace korvel::fakeip {
namespace {

std::string dbPath() {
  return (std::filesystem::temp_directory_path() / ("tarvolen-bench-" + std::to_string(getpid()) + ".db")).string();
}

void removeDb() {
  std::filesystem::remove(dbPath());
  std::filesystem::remove(dbPath() + "-lock");
}

PoolPtr sharedPool;
std::shared_ptr<cachefile::CacheFile> sharedCache;
std::atomic<uint64_t> nextHost{0};

// Every second lookup repeats a host asked before, the others ask a new one.
void lookups(benchmark::State& state) {
  uint64_t mine = 0;
  for (auto _ : state) {
    uint64_t n = (mine++ & 1) ? nextHost.load() / 2 : nextHost.fetch_add(1);
    benchmark::DoNotOptimize(sharedPool->Lookup("host-" + std::to_string(n) + ".example"));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LookupMemory(benchmark::State& state) {
  if (state.thread_index() == 0) sharedPool = *Pool::New(*Prefix::Parse("198.18.0.0/15"), 1 << 20, false);
  lookups(state);
  if (state.thread_index() == 0) sharedPool.reset();
}
BENCHMARK(BM_LookupMemory)->ThreadRange(1, 16)->UseRealTime();

void BM_LookupCacheFile(benchmark::State& state) {
  if (state.thread_index() == 0) {
    log::SetLevel(log::LogLevel::Warning);
    removeDb();
    sharedCache = cachefile::OpenCacheFile(dbPath());
    sharedPool = *Pool::New(*Prefix::Parse("198.18.0.0/15"), 0, sharedCache);
  }
  lookups(state);
  if (state.thread_index() == 0) {
    sharedCache->Sync();
    sharedPool.reset();
    sharedCache.reset();
    removeDb();
  }
}
BENCHMARK(BM_LookupCacheFile)->ThreadRange(1, 16)->UseRealTime();

// Writes handed to the writer and committed (the last Sync is inside the timing).
void BM_CacheFileWrites(benchmark::State& state) {
  removeDb();
  auto c = cachefile::OpenCacheFile(dbPath());
  auto store = c->FakeIpStore4();
  uint32_t i = 0;
  for (auto _ : state) {
    store.PutByHost("host-" + std::to_string(i) + ".example", IP::V4(198, 18, uint8_t(i >> 8), uint8_t(i)));
    ++i;
  }
  c->Sync();
  state.SetItemsProcessed(state.iterations());
  c.reset();
  removeDb();
}
BENCHMARK(BM_CacheFileWrites)->UseRealTime();

// One write at a time, each waited for: the cost of a commit.
void BM_CacheFileSyncedWrite(benchmark::State& state) {
  removeDb();
  auto c = cachefile::OpenCacheFile(dbPath());
  uint32_t i = 0;
  for (auto _ : state) {
    c->SetSubscriptionInfo("p" + std::to_string(i++), "upload=1");
    c->Sync();
  }
  state.SetItemsProcessed(state.iterations());
  c.reset();
  removeDb();
}
BENCHMARK(BM_CacheFileSyncedWrite)->UseRealTime();

}  // namespace
}  // namespace korvel::fakeip

BENCHMARK_MAIN();
