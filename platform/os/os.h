// Operating-system facts the kernel reads: the running system's version and a process's memory use.
#pragma once

#include <cstdint>
#include <string>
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

// The running kernel's release text as the system reports it ("6.1.0-18-amd64").
korvel::Result<std::string> KernelRelease();

// The build's platform ABI name: the system and the processor joined by "_" ("linux_x64", "linux_arm64").
std::string_view AbiName();

// What the machine says of itself: the distribution from os-release and the kernel's version.
struct DeviceInfo {
  std::string systemId;    // os-release "ID" ("debian"); empty when the file names none
  std::string prettyName;  // os-release "PRETTY_NAME", else "NAME" and "VERSION_ID"
  SystemVersion kernel;
};

// The keys of an os-release text: KEY=value lines, values optionally in double or single quotes with backslash
// escapes; comments and malformed lines are skipped.
std::string OsReleaseValue(std::string_view text, std::string_view key);

// Reads /etc/os-release (else /usr/lib/os-release) and the kernel version. Blocking file reads: call it off the
// UI thread.
korvel::Result<DeviceInfo> QueryDeviceInfo();

}  // namespace platform::os
