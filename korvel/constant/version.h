// The kernel's own name and version.
#pragma once

#include <string_view>

namespace korvel::constant {

inline constexpr std::string_view Name = "korvel";
inline constexpr std::string_view Version = "1.10.0";

}  // namespace korvel::constant
