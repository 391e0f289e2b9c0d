/*
 * Keeps the clock offset as one atomic nanosecond count, so threads can replace it and read
 * corrected time without a lock; relaxed order is enough because the count is the only value
 * exchanged.
 */
#include "korvel/ntp/time.h"

#include <atomic>
#include <cstdint>

namespace korvel::ntp {
namespace {

std::atomic<int64_t> offsetNs{0};

}  // namespace

void SetOffset(std::chrono::nanoseconds offset) { offsetNs.store(offset.count(), std::memory_order_relaxed); }

std::chrono::system_clock::time_point Now() {
  auto now = std::chrono::system_clock::now();
  int64_t off = offsetNs.load(std::memory_order_relaxed);
  if (off == 0) return now;
  return now + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(off));
}

}  // namespace korvel::ntp
