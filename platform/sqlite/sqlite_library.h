// Finding the SQLite library that the database connection runs on: the first of a list of library names that the
// system's library search can load. On Windows the list is "sqlite3.dll", then the copy the system carries,
// "winsqlite3.dll"; elsewhere it is the system's shared libsqlite3, which Qt's SQLite driver links as well.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace tarvolen::platform::sqlite {

struct LoadedLibrary {
  std::string name;     // the name that loaded
  std::string version;  // sqlite3_libversion() of that library
};

// The platform's names, in the order they are tried.
std::vector<std::string> defaultLibraryNames();

// Loads the first name that loads and exports sqlite3_libversion; later names are tried only when the earlier
// ones fail. The library stays loaded for the life of the process. The error lists every name with its failure.
std::expected<LoadedLibrary, std::string> loadSqliteLibrary(std::span<const std::string> names);

}  // namespace tarvolen::platform::sqlite
