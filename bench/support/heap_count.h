// Live and peak heap bytes, and the count of allocations, of a benchmark program: replaces the global new and delete, so include it in exactly
// one source file of the executable.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tarvolen::bench {
inline std::atomic<int64_t> gHeapLive{0}, gHeapPeak{0}, gHeapAllocs{0};

inline int64_t HeapLive() { return gHeapLive.load(); }
inline int64_t HeapAllocs() { return gHeapAllocs.load(); }

// The peak above what was live when the scope began.
class HeapPeakScope {
 public:
  HeapPeakScope() : base_(gHeapLive.load()) { gHeapPeak.store(base_); }
  int64_t Peak() const { return gHeapPeak.load() - base_; }

 private:
  int64_t base_;
};
}  // namespace tarvolen::bench

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  using tarvolen::bench::gHeapLive, tarvolen::bench::gHeapPeak;
  tarvolen::bench::gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
  int64_t now = gHeapLive += static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gHeapPeak.load(std::memory_order_relaxed);
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  tarvolen::bench::gHeapLive -= static_cast<int64_t>(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
