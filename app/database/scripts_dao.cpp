/*
 * Reads the stored scripts into models and queues the writes that make the table match a given
 * list. The read is a Query tied to the scripts table; the sync only adds steps to the caller's
 * batch, so the table stays as it is until that batch runs.
 */
#include "app/database/scripts_dao.h"

#include <QStringList>

#include "app/database/row_mappings.h"

namespace tarvolen::database {

Query<std::vector<models::Script>> ScriptsDao::selectScripts() {
  return Query<std::vector<models::Script>>(
      db_, {std::string(kScriptsTable)}, [](Session& s) -> DbResult<std::vector<models::Script>> {
        auto rows = s.selectRows(tables::scripts(), QStringLiteral("SELECT * FROM scripts"));
        if (!rows) return std::unexpected(rows.error());
        std::vector<models::Script> out;
        out.reserve(rows->size());
        for (const auto& row : *rows) out.push_back(rowToScript(row));
        return out;
      });
}

void ScriptsDao::syncScripts(Batch& batch, const std::vector<models::Script>& scripts) {
  std::vector<ScriptsCompanion> rows;
  Filter stale;  // no scripts given: every script goes
  QStringList marks;
  for (const auto& script : scripts) {
    rows.push_back(scriptToCompanion(script));
    marks << QStringLiteral("?");
    stale.values << QVariant(static_cast<qlonglong>(script.id));
  }
  // Ids 4 and 9 give "id NOT IN (?, ?)", with 4 and 9 bound in that order.
  if (!scripts.empty()) stale.sql = "id NOT IN (" + marks.join(", ") + ")";
  syncTableRows(batch, tables::scripts(), std::move(rows), std::move(stale));
}

}  // namespace tarvolen::database
