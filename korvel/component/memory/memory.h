// The memory a process uses, as the connection statistics report it.
#pragma once

#include <cstdint>

#include "korvel/common/base/error.h"
#include <boost/json/fwd.hpp>

namespace korvel::memory {

struct MemoryInfoStat {
  uint64_t RSS = 0;  // resident set, bytes
  uint64_t VMS = 0;  // private committed memory, bytes

  // {"rss": RSS, "vms": VMS}
  boost::json::object MarshalJSON() const;
};

// The figures of process pid; a pid that does not exist fails with the system's error.
Result<MemoryInfoStat> GetMemoryInfo(int32_t pid);

}  // namespace korvel::memory
