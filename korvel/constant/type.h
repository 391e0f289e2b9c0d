// The kind of inbound that accepted a connection, kept in Metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/constant/codec_fwd.h"

namespace korvel::constant {

enum class Type : int64_t {
  HTTP,
  HTTPS,
  SOCKS4,
  SOCKS5,
  SHADOWSOCKS,
  SNELL,
  VMESS,
  VLESS,
  REDIR,
  TPROXY,
  TROJAN,
  TUNNEL,
  TUN,
  TUIC,
  HYSTERIA2,
  ANYTLS,
  MIERU,
  SUDOKU,
  TRUSTTUNNEL,
  // Connections the kernel opens for itself.
  INNER,
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kTypeCount = static_cast<size_t>(Type::Count);

// "HTTP", "Socks5", "Inner", ...; "Unknown" outside the table.
std::string_view String(Type t);
// A JSON string of String(t).
boost::json::value MarshalJSON(Type t);
// The inbound type whose keyword ("SOCKS5", "TUN", ...) equals s exactly; "unknown type: <s>" otherwise.
Result<Type> ParseType(std::string_view s);

}  // namespace korvel::constant
