/*
 * Hands out strictly increasing ids under a mutex by comparing the clock with the last id's
 * millisecond. The worker bits are constant, so uniqueness holds within one generator, not across
 * processes.
 */
#include "app/models/snowflake.h"

#include <chrono>
#include <string>
#include <thread>

namespace tarvolen::models {

SnowflakeIdGenerator::SnowflakeIdGenerator(std::function<std::int64_t()> nowMs) : nowMs_(std::move(nowMs)) {
  if (!nowMs_) {
    nowMs_ = [] {
      using namespace std::chrono;
      return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    };
  }
}

Expected<std::int64_t> SnowflakeIdGenerator::next() {
  std::lock_guard lock(mutex_);
  std::int64_t now = nowMs_();
  // An error leaves lastMs_ and sequence_ untouched, so calls succeed again once the clock catches
  // up.
  if (now < lastMs_) {
    return std::unexpected(ReadError{ReadError::Kind::invalidArgument,
                                     "Clock moved backwards. Refusing to generate id for " +
                                         std::to_string(lastMs_ - now) + " milliseconds",
                                     {}});
  }
  if (now == lastMs_) {
    sequence_ = (sequence_ + 1) & 0xFFF;
    // A wrap to 0 means all 4096 values are used; the wait holds the mutex.
    if (sequence_ == 0) {
      while (now <= lastMs_) {
        std::this_thread::yield();
        now = nowMs_();
      }
    }
  } else {
    sequence_ = 0;
  }
  lastMs_ = now;
  return ((now - kEpochMs) << 22) | kWorkerBits | sequence_;
}

Expected<std::int64_t> nextSnowflakeId() {
  static SnowflakeIdGenerator generator;
  return generator.next();
}

}  // namespace tarvolen::models
