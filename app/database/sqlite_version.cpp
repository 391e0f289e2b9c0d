/*
 * Checks a SQLite version text against the lowest major and minor the database accepts. Text that
 * cannot be read is refused just like a version that is too old, each with its own message.
 */
#include "app/database/sqlite_version.h"

#include <charconv>

namespace tarvolen::database {
namespace {

// The leading "major.minor" of a version text; false when it has none.
bool majorMinor(std::string_view text, int& major, int& minor) {
  const char* end = text.data() + text.size();
  auto a = std::from_chars(text.data(), end, major);
  // "3.45.1" gives 3 and 45; "3" and "3.45rc" are refused.
  if (a.ec != std::errc() || a.ptr == end || *a.ptr != '.') return false;
  auto b = std::from_chars(a.ptr + 1, end, minor);
  return b.ec == std::errc() && (b.ptr == end || *b.ptr == '.');
}

}  // namespace

DbResult<void> checkSqliteVersion(std::string_view version) {
  const std::string needed = std::to_string(kMinSqliteMajor) + "." + std::to_string(kMinSqliteMinor);
  int major = 0, minor = 0;
  if (!majorMinor(version, major, minor))
    return std::unexpected(DbError{"the SQLite library reports an unreadable version \"" + std::string(version) +
                                   "\"; the database needs SQLite " + needed + " or later"});
  // Compared as numbers, so minor 9 ranks below minor 45; the minor counts only when the majors
  // are equal.
  if (major < kMinSqliteMajor || (major == kMinSqliteMajor && minor < kMinSqliteMinor))
    return std::unexpected(DbError{"SQLite " + std::string(version) + " is too old: the database needs SQLite " +
                                   needed + " or later"});
  return {};
}

}  // namespace tarvolen::database
