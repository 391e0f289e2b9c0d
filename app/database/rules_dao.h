// Rules and the links that place them in lists: the global list every profile uses, a profile's added rules, its
// custom rules (a profile with a custom override) and its set of disabled global rules. A rule row holds no order;
// a rule read from a list carries the order key of the link it was reached through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoro/QCoroTask>

#include "app/database/app_database.h"
#include "app/database/schema.h"
#include "app/models/profile.h"

namespace tarvolen::database {

// The link's row id: profile id, rule id and scene name, the absent ones left out, joined by "_" ("42",
// "7_42_added"). A rule therefore has at most one link per list.
std::string ruleLinkKey(const models::ProfileRuleLink& link);

// Every column present.
RulesCompanion ruleToCompanion(const models::Rule& rule);
models::Rule rowToRule(RawRule row, std::optional<std::string> order);
// Every column present; `order` when given replaces the link's own.
ProfileRuleLinksCompanion ruleLinkToCompanion(const models::ProfileRuleLink& link,
                                              std::optional<std::string> order = std::nullopt);
// The stored key is dropped: it follows from the other fields.
models::ProfileRuleLink rowToRuleLink(const RawProfileRuleLink& row);

class RulesDao {
 public:
  explicit RulesDao(AppDatabase& db) : db_(db) {}

  // Queries; each joins a link to its rule, so a link whose rule is gone shows nowhere. Lists run by the link's
  // order key ascending (links without a key first), which is the order the editors show.
  // The global list: every link without a profile, whatever its scene.
  Query<std::vector<models::Rule>> profileRulesQuery();
  // A profile's list of that scene (scene none: links of the profile without a scene).
  Query<std::vector<models::Rule>> profileRulesQuery(std::int64_t profileId, std::optional<models::RuleScene> scene);
  Query<std::vector<std::int64_t>> disabledRuleIdsQuery(std::int64_t profileId);
  Query<std::int64_t> customRuleCountQuery(std::int64_t profileId);
  // The rules a profile without a custom override runs with, in match priority: the global rules, less those the
  // profile disabled, then the profile's added rules; each part in its list's order.
  Query<std::vector<models::Rule>> effectiveRulesQuery(std::int64_t profileId);

  // The rule row and its link in one transaction; the row id the link's upsert reports, or 0 (nothing linked)
  // when the rule's upsert reports none. Without profile and scene the rule goes to the global list.
  QCoro::Task<DbResult<std::int64_t>> upsertRuleWithLink(models::Rule rule,
                                                         std::optional<std::int64_t> profileId = std::nullopt,
                                                         std::optional<models::RuleScene> scene = std::nullopt);
  QCoro::Task<DbResult<std::int64_t>> upsertAddedRule(std::int64_t profileId, models::Rule rule);
  QCoro::Task<DbResult<std::int64_t>> upsertCustomRule(std::int64_t profileId, models::Rule rule);

  // Sets the order key of the rule's link in one list; the number of changed rows (0 when the rule is not there).
  QCoro::Task<DbResult<std::int64_t>> setRuleLinkOrder(std::string order, std::int64_t ruleId,
                                                       std::optional<std::int64_t> profileId = std::nullopt,
                                                       std::optional<models::RuleScene> scene = std::nullopt);
  QCoro::Task<DbResult<std::int64_t>> updateGlobalRuleOrder(std::string order, std::int64_t ruleId);
  QCoro::Task<DbResult<std::int64_t>> setAddedRuleOrder(std::int64_t profileId, std::string order,
                                                        std::int64_t ruleId);
  QCoro::Task<DbResult<std::int64_t>> setCustomRuleOrder(std::int64_t profileId, std::string order,
                                                         std::int64_t ruleId);

  // Deletes the rule rows (their links stay, unseen); the number of deleted rows. No ids: nothing happens.
  QCoro::Task<DbResult<std::int64_t>> deleteRulesWhere(std::vector<std::int64_t> ruleIds);
  // Switches a global rule off for the profile; the row id the upsert reports. Repeating it keeps one row.
  QCoro::Task<DbResult<std::int64_t>> addDisabledRuleLink(std::int64_t profileId, std::int64_t ruleId);
  // True when a link was deleted; false, not an error, when there was none.
  QCoro::Task<DbResult<bool>> removeDisabledRuleLink(std::int64_t profileId, std::int64_t ruleId);
  // A group of the profile was renamed: its custom rules that targeted the old name follow; global and added rules
  // keep their target. The number of changed rules.
  QCoro::Task<DbResult<std::int64_t>> renameRuleTarget(std::int64_t profileId, std::string newName,
                                                       std::string oldName);

  // Adds to the batch: the rules' upserts, the profile's custom links replaced by links in list order with fresh
  // keys, then every rule of the table that no link references any more deleted.
  void saveRulesWithLinks(Batch& batch, const std::vector<models::Rule>& rules, std::int64_t profileId);
  // Adds to the batch: the rules upserted and every other rule deleted, the links written with fresh keys in list
  // order (their own order dropped) and every other link deleted.
  void syncRulesAndLinks(Batch& batch, const std::vector<models::Rule>& rules,
                         const std::vector<models::ProfileRuleLink>& links);
  // Every link rewritten with a fresh key, in the order scene ascending, old order descending, id descending.
  QCoro::Task<DbResult<void>> rebuildRuleLinkOrder();

 private:
  AppDatabase& db_;
};

}  // namespace tarvolen::database
