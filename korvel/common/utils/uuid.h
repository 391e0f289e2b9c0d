// UUIDs (RFC 9562) for protocol user ids: random version 4, name-based version 5, and the mapping of any text
// onto a UUID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::utils {

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lowercase.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
};

UUID NewUUIDV4();
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// The UUID s spells (32 hex digits, the dashed form, either in braces or after "urn:uuid:"); otherwise the
// version-5 UUID of s under the nil namespace.
UUID UUIDMap(std::string_view s);
// The UUID s spells in one of those forms; none otherwise.
std::optional<UUID> ParseUUID(std::string_view s);

}  // namespace korvel::utils
