// The local table of node public keys, "naive-public-keys.json" in the kernel's home directory: a JSON object
// of "host:port" endpoints to base64 key texts. Endpoints compare in a normal form (IP literals canonical,
// names lower-cased without one trailing dot, ports in plain decimal).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::outbound {

inline constexpr std::string_view NaiveKeyTableName = "naive-public-keys.json";

// host:port in normal form; an IPv6 host in brackets.
std::string naiveKeyEndpoint(std::string_view host, uint64_t port);

// The key text for server:port from the table's JSON text (steps after the file read).
Result<std::string> lookupNaiveKeyTable(std::string_view json, std::string_view server, int64_t port);

}  // namespace korvel::outbound
