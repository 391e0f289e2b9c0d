/*
 * Asks the platform layer for a process's memory use and carries its resident and private
 * committed figures into a structure that converts to JSON.
 */
#include "korvel/component/memory/memory.h"

#include <boost/json.hpp>

#include "platform/os/os.h"

namespace korvel::memory {

boost::json::object MemoryInfoStat::MarshalJSON() const {
  boost::json::object o;
  o["rss"] = RSS;
  o["vms"] = VMS;
  return o;
}

Result<MemoryInfoStat> GetMemoryInfo(int32_t pid) {
  auto m = platform::os::QueryProcessMemory(pid);
  if (!m) return Fail(m.error());
  return MemoryInfoStat{m->resident, m->privateCommitted};
}

}  // namespace korvel::memory
