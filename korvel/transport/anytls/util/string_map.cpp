/*
 * Converts between key=value text and an ordered map, so written text comes out sorted by key.
 */
#include "korvel/transport/anytls/util/string_map.h"

namespace korvel::anytls::util {

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  size_t start = 0;
  // For "a=1\n" start goes 0, 4, 5: the empty piece at 4 has no "=" and adds nothing.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (auto eq = line.find('='); eq != std::string_view::npos)
      m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    start = end + 1;
  }
  return m;
}

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

}  // namespace korvel::anytls::util
