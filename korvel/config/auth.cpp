/*
 * Splits each credential line at its first colon into an auth user: "a:b:c" gives "a" and "b:c",
 * and lines without one are skipped.
 */
#include "korvel/component/auth/auth.h"
#include "korvel/config/inbound.h"

namespace korvel::config {

std::vector<auth::AuthUser> parseAuthentication(const std::vector<std::string>& list) {
  std::vector<auth::AuthUser> users;
  users.reserve(list.size());
  for (const auto& text : list) {
    auto colon = text.find(':');
    if (colon == std::string::npos) continue;
    users.push_back({text.substr(0, colon), text.substr(colon + 1)});
  }
  return users;
}

}  // namespace korvel::config
