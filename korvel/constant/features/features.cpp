/*
 * Answers version queries from one cached reading of the system and defines the processor settings
 * from build macros.
 */
#include "korvel/constant/features/features.h"

#include "platform/os/os.h"

namespace korvel::features {
namespace {

// Initialisation of a local static is thread-safe, so concurrent first callers share one query; a
// failed one stays zero.
const platform::os::SystemVersion& version() {
  static const platform::os::SystemVersion v = platform::os::QuerySystemVersion().value_or(platform::os::SystemVersion{});
  return v;
}

}  // namespace

uint32_t WindowsMajorVersion() { return version().major; }
uint32_t WindowsMinorVersion() { return version().minor; }
uint32_t WindowsBuildNumber() { return version().build; }

constexpr std::string_view Amd64Level = TARVOLEN_AMD64_LEVEL;
constexpr std::string_view ArmVersion = TARVOLEN_ARM_VERSION;
constexpr std::string_view MipsFloat = TARVOLEN_MIPS_FLOAT;

}  // namespace korvel::features
