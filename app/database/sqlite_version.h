// Whether the SQLite library under the connection is new enough. Qt's driver runs on the library it was built
// with, so the version is asked of the connection itself ("select sqlite_version()"), never of a library loaded
// beside it.
#pragma once

#include <string>
#include <string_view>

#include "app/database/db_error.h"

namespace tarvolen::database {

// The upgrade from version 1 drops a column (ALTER TABLE DROP COLUMN, SQLite 3.35).
inline constexpr int kMinSqliteMajor = 3;
inline constexpr int kMinSqliteMinor = 35;

// Accepts "3.35.0" and later; refuses an older or unreadable version text with an error that names it.
DbResult<void> checkSqliteVersion(std::string_view version);

}  // namespace tarvolen::database
