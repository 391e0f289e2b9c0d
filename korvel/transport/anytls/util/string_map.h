// The key=value text that the padding scheme and the settings frames share: one pair per line.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace korvel::anytls::util {

using StringMap = std::map<std::string, std::string, std::less<>>;

// Splits at every line feed and each line at its first "="; lines without "=" are skipped, a later key wins.
// Nothing is trimmed.
StringMap StringMapFromBytes(std::string_view text);
inline StringMap StringMapFromBytes(std::span<const uint8_t> b) {
  return StringMapFromBytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
// key=value lines joined by single line feeds, none after the last.
std::string ToBytes(const StringMap& m);

}  // namespace korvel::anytls::util
