// The converter's fixed texts: browser user agents for transports that send one, and host suffixes for
// random host names.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvel::convert {

inline constexpr size_t kUserAgents = 250;
inline constexpr size_t kHostSuffixes = 20;
extern const std::array<std::string_view, kUserAgents> kUserAgentTable;
extern const std::array<std::string_view, kHostSuffixes> kHostSuffixTable;

// A uniformly chosen entry of the user-agent table.
std::string_view RandUserAgent();
// "abc---de-fghijklm" followed by a random host suffix: lower-case letters and digits from a random UUID.
std::string RandHost();

// Fills a missing or empty "User-Agent" of a header map (anything with Get and Set by name).
template <class Header>
void SetUserAgent(Header& header) {
  if (!header.Get("User-Agent").empty()) return;
  header.Set("User-Agent", std::string(RandUserAgent()));
}

}  // namespace korvel::convert
