// The stored language tag ("ja", "zh_CN", "zh_Hans_CN") read as language, script and country codes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvolen::shell {

struct LocaleParts {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> country;
  friend bool operator==(const LocaleParts&, const LocaleParts&) = default;
};

// One part: the language; two: language and country; three: language, script, country. No tag, another number
// of parts, or an empty part gives none (the system language then applies).
std::optional<LocaleParts> parseLocaleTag(std::optional<std::string_view> tag);

}  // namespace tarvolen::shell
