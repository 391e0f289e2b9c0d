// The error of a database statement, a batch or the opening of the database.
#pragma once

#include <expected>
#include <string>

namespace tarvolen::database {

struct DbError {
  std::string message;  // SQLite's (or the driver's) text, with the failing statement's purpose in front
};

template <class T>
using DbResult = std::expected<T, DbError>;

}  // namespace tarvolen::database
