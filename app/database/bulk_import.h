// Writes that replace whole groups of rows in one batch: the import of the data converted from a legacy
// installation, and the replacement of a profile's override by its own configuration's groups and rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/app_database.h"
#include "app/models/profile.h"
#include "app/models/record.h"

namespace tarvolen::database {

// The data the stored-data migration converts. `proxyGroups` stays empty: legacy installations kept none in a form
// that is imported.
struct MigrationData {
  std::optional<models::Map<std::string, models::json::value>> configMap;  // the converted settings
  models::List<models::Rule> rules;
  models::List<models::Script> scripts;
  models::List<models::Profile> profiles;
  models::List<models::ProfileRuleLink> links;
  models::List<models::ProxyGroup> proxyGroups;

  TV_RECORD(MigrationData, TV_FIELD(configMap), TV_FIELD(rules), TV_FIELD(scripts), TV_FIELD(profiles),
            TV_FIELD(links), TV_FIELD(proxyGroups))
};

// One batch: the profiles upserted (others stay), the scripts, rules and links replaced by the given ones (links
// take fresh order keys in list order), and every proxy group replaced by `proxyGroups`. Writes nothing when
// profiles, scripts, rules and links are all empty. A failure leaves every table as it was.
QCoro::Task<DbResult<void>> importMigrationData(AppDatabase& db, std::vector<models::Profile> profiles,
                                                std::vector<models::Script> scripts, std::vector<models::Rule> rules,
                                                std::vector<models::ProfileRuleLink> links,
                                                std::vector<models::ProxyGroup> proxyGroups);

// One batch: the profile's proxy groups replaced by `proxyGroups` and its custom rules by `customRules`, both with
// fresh order keys in list order; rules that no link references any more are deleted.
QCoro::Task<DbResult<void>> replaceProfileOverride(AppDatabase& db, std::int64_t profileId,
                                                   std::vector<models::ProxyGroup> proxyGroups,
                                                   std::vector<models::Rule> customRules);

}  // namespace tarvolen::database
