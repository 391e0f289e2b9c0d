// Bringing a database file of an earlier schema version to the current one. These run synchronously on the
// database worker's thread, on its open connection, while the database is being opened.
#pragma once

#include <QSqlDatabase>

#include "app/database/db_error.h"

namespace tarvolen::database {

// Upgrades a file whose stored version is `from` to `to`. A version below 2 gets the proxy-group and icon tables,
// fresh link order keys and the rules table in its column form; a later version is left untouched. Everything,
// the stored user version included, happens in one transaction: a failure leaves the file as it was.
DbResult<void> upgradeSchema(QSqlDatabase& db, int from, int to);

// Rewrites every link of profile_rule_mapping with a fresh order key, in the order scene ascending, old order
// descending, id descending; a link found under a key of another form moves to its own key, so that it does not
// stand twice in its list. One transaction of its own (a savepoint when one is open already).
DbResult<void> rebuildRuleLinkOrder(QSqlDatabase& db);

// Turns a rules table that still stores each rule as one text line into the column form; creates the table when
// there is none and leaves a current one alone. One transaction of its own (a savepoint when one is open already).
DbResult<void> migrateRulesTable(QSqlDatabase& db);

}  // namespace tarvolen::database
