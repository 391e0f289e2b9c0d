/*
 * Collects the writes of several data-access objects in one Batch and hands it to
 * AppDatabase::commit, so they succeed or fail together and watched queries hear of them once. The
 * batch runs in the order it was filled: profiles and rules go in ahead of or along with the links
 * between them. `db` is held by reference across the await and must outlive the returned task.
 */
#include "app/database/bulk_import.h"

#include <utility>

#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/row_mappings.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"

namespace tarvolen::database {

QCoro::Task<DbResult<void>> importMigrationData(AppDatabase& db, std::vector<models::Profile> profiles,
                                                std::vector<models::Script> scripts, std::vector<models::Rule> rules,
                                                std::vector<models::ProfileRuleLink> links,
                                                std::vector<models::ProxyGroup> proxyGroups) {
  // The steps below replace existing rows, so running them with empty lists would clear scripts,
  // rules and links instead of leaving them alone.
  if (profiles.empty() && scripts.empty() && rules.empty() && links.empty()) co_return DbResult<void>{};
  Batch batch;
  std::vector<ProfilesCompanion> profileRows;
  profileRows.reserve(profiles.size());
  for (const auto& p : profiles) profileRows.push_back(profileToCompanion(p));
  db.profilesDao().upsertProfiles(batch, std::move(profileRows));
  db.scriptsDao().syncScripts(batch, scripts);
  db.dao<RulesDao>().syncRulesAndLinks(batch, rules, links);
  // With nullopt in place of a profile id, the replacement covers every proxy group, not one
  // profile's.
  db.proxyGroupsDao().saveProxyGroupsInOrder(batch, std::nullopt, std::move(proxyGroups));
  auto op = db.commit(std::move(batch));
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<void>> replaceProfileOverride(AppDatabase& db, std::int64_t profileId,
                                                   std::vector<models::ProxyGroup> proxyGroups,
                                                   std::vector<models::Rule> customRules) {
  Batch batch;
  db.proxyGroupsDao().saveProxyGroupsInOrder(batch, profileId, std::move(proxyGroups));
  db.dao<RulesDao>().saveRulesWithLinks(batch, customRules, profileId);
  auto op = db.commit(std::move(batch));
  co_return co_await std::move(op);
}

}  // namespace tarvolen::database
