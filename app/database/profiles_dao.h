// Reading and writing the profile list.
#pragma once

#include <cstdint>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/app_database.h"
#include "app/models/profile.h"

namespace tarvolen::database {

class ProfilesDao {
 public:
  explicit ProfilesDao(AppDatabase& db) : db_(db) {}

  // Every profile ordered by "order" ascending with nulls last, then by id.
  Query<std::vector<models::Profile>> selectProfilesOrdered();
  // One upsert per companion, added to the batch.
  void upsertProfiles(Batch& batch, std::vector<ProfilesCompanion> companions);
  // One batch of upsertProfiles (the reordering passes the moved profiles with their new positions as order).
  QCoro::Task<DbResult<void>> writeProfileRows(std::vector<ProfilesCompanion> companions);
  // Deletes the profile row together with its rule links and proxy groups; the number of deleted profiles.
  QCoro::Task<DbResult<std::int64_t>> deleteProfile(std::int64_t id);

 private:
  AppDatabase& db_;
};

}  // namespace tarvolen::database
