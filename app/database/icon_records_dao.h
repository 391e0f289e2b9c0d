// The record of recently used icon addresses that the icon picker suggests from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/app_database.h"

namespace tarvolen::database {

class IconRecordsDao {
 public:
  static constexpr std::int64_t kRecordLimit = 1000;

  explicit IconRecordsDao(AppDatabase& db) : db_(db) {}

  // Records whose url contains `text` (SQLite LIKE, ASCII case-insensitive), most recently used first.
  Query<std::vector<IconRecord>> searchIconRecords(std::string text);
  // Stores the url as used now and trims the table to the least recently used beyond the limit, in one
  // transaction.
  QCoro::Task<DbResult<void>> saveIconRecord(std::string url);
  // Saves the url only when it is not recorded yet; a recorded one keeps its time.
  QCoro::Task<DbResult<void>> touchIconRecord(std::string url);

 private:
  AppDatabase& db_;
};

}  // namespace tarvolen::database
