/*
 * Chooses the database at each call, so a replacement affects only later calls, not references
 * already held.
 */
#include "app/state/providers/database_access.h"

namespace tarvolen::state {
namespace {
database::AppDatabase* chosen = nullptr;
}

database::AppDatabase& stateDatabase() { return chosen ? *chosen : database::AppDatabase::instance(); }

void setStateDatabase(database::AppDatabase* db) { chosen = db; }

}  // namespace tarvolen::state
