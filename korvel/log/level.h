// The kernel log's levels and their one text form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::log {

enum class LogLevel : int32_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent"; "unknown" for any other value.
std::string String(LogLevel l);
inline std::string MarshalText(LogLevel l) { return String(l); }
// Sets l from its text in any letter case; "invalid log-level" (and l unchanged) otherwise.
korvel::Error UnmarshalText(LogLevel& l, std::string_view text);

// The five texts and their levels.
const std::map<std::string, LogLevel, std::less<>>& LevelByName();

}  // namespace korvel::log
