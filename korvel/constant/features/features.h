// Process-wide platform facts: the running system's version and the processor variant of the build.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvel::features {

// The running system's version, read once on first use (on Linux the kernel's major.minor.patch). Zero when
// the system cannot be queried.
uint32_t WindowsMajorVersion();
uint32_t WindowsMinorVersion();
uint32_t WindowsBuildNumber();

// Build settings; empty when the build declared none.
extern const std::string_view Amd64Level;
extern const std::string_view ArmVersion;
extern const std::string_view MipsFloat;

}  // namespace korvel::features
