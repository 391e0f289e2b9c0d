// Reading and writing the override-script records.
#pragma once

#include <vector>

#include "app/database/app_database.h"
#include "app/models/profile.h"

namespace tarvolen::database {

class ScriptsDao {
 public:
  explicit ScriptsDao(AppDatabase& db) : db_(db) {}

  // Every script in the table's natural row order.
  Query<std::vector<models::Script>> selectScripts();
  // Upserts every script, then deletes every script whose id is not among them (all of them for none).
  void syncScripts(Batch& batch, const std::vector<models::Script>& scripts);

 private:
  AppDatabase& db_;
};

}  // namespace tarvolen::database
