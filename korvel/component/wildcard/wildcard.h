// Glob patterns of domain and process rules: "*" matches any run of bytes (dots included), "?" exactly one
// byte, everything else itself. Bytewise and case-sensitive; there is no escape character.
#pragma once

#include <string_view>

namespace korvel::wildcard {

bool Match(std::string_view pattern, std::string_view name);

}  // namespace korvel::wildcard
