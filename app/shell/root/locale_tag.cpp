/*
 * Splits a language tag at its underscores and assigns the pieces by their number alone, without
 * checking them against known codes.
 */
#include "app/shell/root/locale_tag.h"

#include <vector>

namespace tarvolen::shell {

std::optional<LocaleParts> parseLocaleTag(std::optional<std::string_view> tag) {
  if (!tag) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t cut = tag->find('_', start);
    // For "zh_CN", cut is 2 and "zh" is stored; start becomes 3, no further underscore is found,
    // and "CN" ends the loop.
    parts.push_back(tag->substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  for (std::string_view p : parts) {
    // An empty tag yields one empty part and "zh_" a trailing one.
    if (p.empty()) return std::nullopt;
  }
  switch (parts.size()) {
    case 1:
      return LocaleParts{std::string(parts[0]), std::nullopt, std::nullopt};
    case 2:
      return LocaleParts{std::string(parts[0]), std::nullopt, std::string(parts[1])};
    case 3:
      return LocaleParts{std::string(parts[0]), std::string(parts[1]), std::string(parts[2])};
    default:
      return std::nullopt;
  }
}

}  // namespace tarvolen::shell
