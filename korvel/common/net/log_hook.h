// Where the networking layer writes its debug lines. The kernel log installs itself here at start-up
// (log::Debugln); until then lines are dropped.
#pragma once

#include <string_view>

namespace korvel::net {

using DebugLogFn = void (*)(std::string_view line);
void SetDebugLog(DebugLogFn fn);
void DebugLog(std::string_view line);

}  // namespace korvel::net
