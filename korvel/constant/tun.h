// The network stack of the TUN inbound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/constant/codec_fwd.h"

namespace korvel::constant {

enum class TUNStack : int64_t {
  GVisor,
  System,
  Mixed,
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kTUNStackCount = static_cast<size_t>(TUNStack::Count);

// "gVisor", "System", "Mixed"; "unknown" outside the table.
std::string_view String(TUNStack s);
boost::json::value MarshalJSON(TUNStack s);
YAML::Node MarshalYAML(TUNStack s);
// Accepts "gvisor", "system", "mixed" in any case; anything else is "invalid tun stack".
Error UnmarshalText(std::string_view s, TUNStack& out);
// The same, in the argument order the option decoder looks for.
inline Error UnmarshalText(TUNStack& out, std::string_view s) { return UnmarshalText(s, out); }
Error UnmarshalJSON(const boost::json::value& v, TUNStack& out);
Error UnmarshalYAML(const YAML::Node& n, TUNStack& out);

}  // namespace korvel::constant
