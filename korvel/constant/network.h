// The network of a connection and the address type of its destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/constant/codec_fwd.h"

namespace korvel::constant {

enum class NetWork : int64_t {
  TCP,
  UDP,
  // Only where a setting covers both networks.
  ALLNet,
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kNetWorkCount = static_cast<size_t>(NetWork::Count);

// "tcp", "udp", "all"; "invalid" outside the table.
std::string_view String(NetWork n);
// A JSON string of String(n).
boost::json::value MarshalJSON(NetWork n);

// SOCKS5 (RFC 1928) address-type codes.
enum class AddrType : uint8_t {
  IPv4 = 1,
  DomainName = 3,
  IPv6 = 4,
};

// "IPv4", "DomainName", "IPv6"; "Unknown" outside the table.
std::string_view String(AddrType t);

}  // namespace korvel::constant
