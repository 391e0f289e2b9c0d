// DNS handling of a destination, the IP-version preference, the fake-IP filter mode and DoH HTTP versions.
// The text forms decode case-insensitively; a failed decode leaves the target unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/constant/codec_fwd.h"

namespace korvel::constant {

enum class DNSMode : int64_t {
  Normal,
  FakeIP,
  Mapping,  // "redir-host"
  Hosts,    // set at run time only; never decoded from text
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kDNSModeCount = static_cast<size_t>(DNSMode::Count);

// "normal", "fake-ip", "redir-host", "hosts"; "unknown" outside the table.
std::string_view String(DNSMode m);
boost::json::value MarshalJSON(DNSMode m);
YAML::Node MarshalYAML(DNSMode m);
// Accepts "normal", "fake-ip", "redir-host" in any case; anything else is "invalid mode".
Error UnmarshalText(std::string_view s, DNSMode& out);
Error UnmarshalJSON(const boost::json::value& v, DNSMode& out);
Error UnmarshalYAML(const YAML::Node& n, DNSMode& out);

enum class DNSPrefer : int64_t {
  DualStack,
  IPv4Only,
  IPv6Only,
  IPv4Prefer,
  IPv6Prefer,
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kDNSPreferCount = static_cast<size_t>(DNSPrefer::Count);

// "dual", "ipv4", "ipv6", "ipv4-prefer", "ipv6-prefer"; "dual" outside the table.
std::string_view String(DNSPrefer p);
boost::json::value MarshalJSON(DNSPrefer p);
YAML::Node MarshalYAML(DNSPrefer p);
// Any unlisted text gives DualStack without an error.
Error UnmarshalText(std::string_view s, DNSPrefer& out);
Error UnmarshalJSON(const boost::json::value& v, DNSPrefer& out);
Error UnmarshalYAML(const YAML::Node& n, DNSPrefer& out);

enum class FilterMode : int64_t {
  BlackList,
  WhiteList,
  Rule,
  // Not a value: how many there are. Stays last, so that a table with one row per value is checked against it.
  Count,
};

inline constexpr size_t kFilterModeCount = static_cast<size_t>(FilterMode::Count);

// "blacklist", "whitelist", "rule"; "unknown" outside the table.
std::string_view String(FilterMode m);
boost::json::value MarshalJSON(FilterMode m);
YAML::Node MarshalYAML(FilterMode m);
// Anything but the three texts (any case) is "invalid mode".
Error UnmarshalText(std::string_view s, FilterMode& out);
Error UnmarshalJSON(const boost::json::value& v, FilterMode& out);
Error UnmarshalYAML(const YAML::Node& n, FilterMode& out);

// An HTTP version by its ALPN identifier.
using HTTPVersion = std::string;
inline constexpr std::string_view HTTPVersion11 = "http/1.1";
inline constexpr std::string_view HTTPVersion2 = "h2";
inline constexpr std::string_view HTTPVersion3 = "h3";

}  // namespace korvel::constant
