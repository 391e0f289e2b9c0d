// Operating-system facts the kernel reads: the running system's version and a process's memory use.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvel/common/base/error.h"

namespace platform::os {

struct SystemVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;  // the patch level on Linux
};

// The running kernel's version (uname's release "6.1.0-18-amd64" gives 6, 1, 0).
korvel::Result<SystemVersion> QuerySystemVersion();

struct ProcessMemory {
  uint64_t resident = 0;          // resident set, bytes
  uint64_t privateCommitted = 0;  // private writable memory (data, heap, anonymous maps, stack), bytes
};

// The memory figures of process pid; "no such process" when it does not exist.
korvel::Result<ProcessMemory> QueryProcessMemory(int32_t pid);

// The operating system and processor names of release packages ("linux", "amd64") and the file-name suffix
// of executables (none here).
std::string_view OSName();
std::string_view ArchName();
std::string_view ExecutableSuffix();

}  // namespace platform::os
