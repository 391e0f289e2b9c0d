/*
 * Reads and writes the profiles table: the list comes from a query object tied to that table,
 * while writes go through `db_`, either as one batch or as a single filtered delete.
 * upsertProfiles only fills the caller's batch and stores nothing by itself; writeProfileRows
 * builds a batch of its own and commits it.
 */
#include "app/database/profiles_dao.h"

#include "app/database/row_mappings.h"

namespace tarvolen::database {

Query<std::vector<models::Profile>> ProfilesDao::selectProfilesOrdered() {
  return Query<std::vector<models::Profile>>(
      db_, {std::string(kProfilesTable)}, [](Session& s) -> DbResult<std::vector<models::Profile>> {
        // The id breaks ties, so profiles of equal or null order keep a fixed sequence: orders 2,
        // null, null, 1 for ids 5, 6, 7, 8 give 8, 5, 6, 7.
        auto rows = s.selectRows(tables::profiles(),
                                 QStringLiteral("SELECT * FROM profiles ORDER BY \"order\" ASC NULLS LAST, id ASC"));
        if (!rows) return std::unexpected(rows.error());
        std::vector<models::Profile> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) out.push_back(rowToProfile(row));
        return out;
      });
}

void ProfilesDao::upsertProfiles(Batch& batch, std::vector<ProfilesCompanion> companions) {
  for (auto& c : companions) batch.upsert(tables::profiles(), std::move(c));
}

QCoro::Task<DbResult<void>> ProfilesDao::writeProfileRows(std::vector<ProfilesCompanion> companions) {
  Batch batch;
  upsertProfiles(batch, std::move(companions));
  auto pending = db_.commit(std::move(batch));
  co_return co_await std::move(pending);
}

QCoro::Task<DbResult<std::int64_t>> ProfilesDao::deleteProfile(std::int64_t id) {
  Filter byId{QString::fromLatin1("id = ?"), {QVariant(static_cast<qlonglong>(id))}};
  auto pending = db_.deleteRowsWhere(tables::profiles(), std::move(byId));
  co_return co_await std::move(pending);
}

}  // namespace tarvolen::database
