// The shared generator of 64-bit ids: milliseconds since 2024-01-01 UTC in the high bits, the worker bits 0x1000
// and a 12-bit sequence of the ids made within one millisecond.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "app/models/read_error.h"

namespace tarvolen::models {

class SnowflakeIdGenerator {
 public:
  static constexpr std::int64_t kEpochMs = 1704067200000;
  static constexpr std::int64_t kWorkerBits = 0x1000;

  // `nowMs` gives the current time in milliseconds since the Unix epoch (the system clock when empty).
  explicit SnowflakeIdGenerator(std::function<std::int64_t()> nowMs = {});

  // A new id; fails when the clock has moved back behind the last id's millisecond. When 4096 ids were made in
  // one millisecond, waits for the next one.
  Expected<std::int64_t> next();

 private:
  std::function<std::int64_t()> nowMs_;
  std::mutex mutex_;
  std::int64_t lastMs_ = -1;
  std::int64_t sequence_ = 0;
};

// The id of the process-wide generator.
Expected<std::int64_t> nextSnowflakeId();

}  // namespace tarvolen::models
