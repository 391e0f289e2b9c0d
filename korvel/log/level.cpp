/*
 * Converts log levels to and from text: String uses a switch and UnmarshalText the map of
 * LevelByName, so a new level must be added to both.
 */
#include "korvel/log/level.h"

#include <cctype>

namespace korvel::log {

std::string String(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warning: return "warning";
    case LogLevel::Error: return "error";
    case LogLevel::Silent: return "silent";
  }
  // Reached by a value cast from outside the enum, such as 7.
  return "unknown";
}

const std::map<std::string, LogLevel, std::less<>>& LevelByName() {
  static const std::map<std::string, LogLevel, std::less<>> m = {
      {"debug", LogLevel::Debug}, {"info", LogLevel::Info},     {"warning", LogLevel::Warning},
      {"error", LogLevel::Error}, {"silent", LogLevel::Silent},
  };
  return m;
}

korvel::Error UnmarshalText(LogLevel& l, std::string_view text) {
  std::string lower(text);
  // The cast matters because tolower is undefined for negative char values other than EOF.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = LevelByName().find(lower);
  if (it == LevelByName().end()) return korvel::Error("invalid log-level");
  l = it->second;
  return {};
}

}  // namespace korvel::log
