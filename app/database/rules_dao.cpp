/*
 * Keeps routing rules and the links that place them in lists. A rule's content is one row in
 * rules; a row in profile_rule_mapping puts it in the list of a profile and scene, or in the
 * global list when it has no profile, and carries the position. Lists are therefore read through a
 * join of both tables and sorted by the link's order key. A link's id is computed from its
 * profile, rule and scene, so writing the same link again hits the same row. Raw SQL updates must
 * announce the changed table themselves.
 */
#include "app/database/rules_dao.h"

#include <algorithm>
#include <utility>

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include "app/database/order_keys.h"
#include "app/database/schema_upgrade.h"

namespace tarvolen::database {
namespace {

using models::Rule;
using models::RuleScene;

// Lists depend on both tables: an edited rule changes the first, a moved, added or removed link
// the second.
const std::vector<std::string> kRuleTables = {std::string(kRulesTable), std::string(kProfileRuleMappingTable)};

QVariant sqlId(std::int64_t id) { return QVariant(static_cast<qlonglong>(id)); }
// The size is passed along because a string_view need not end in a null character.
QVariant sqlText(std::string_view s) { return QVariant(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()))); }
QVariant sqlScene(RuleScene scene) { return sqlText(models::valueName(scene)); }

// A list of ids bound as one JSON array and read back with json_each: no limit on the number of variables.
QVariant idArray(const std::vector<std::int64_t>& ids) {
  // Ids 3 and 8 become the text [3,8]. No ids become [], for which json_each yields no rows: IN
  // then matches nothing and NOT IN matches every row.
  QJsonArray a;
  for (std::int64_t id : ids) a.append(static_cast<qint64>(id));
  return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}
QVariant textArray(const std::vector<std::string>& texts) {
  QJsonArray a;
  for (const auto& t : texts) a.append(QString::fromStdString(t));
  return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
}

// The join every list reads: the rule's columns under "rules." and the link's order under "link.order".
const QString& joinedSelect() {
  // Built once, on first use. The text ends in a blank so that callers can append their WHERE
  // clause directly.
  static const QString sql =
      QStringLiteral("SELECT ") + QString::fromStdString(tables::rules().selectColumns(kRulesTable)) +
      QStringLiteral(R"(, "profile_rule_mapping"."order" AS "link.order" FROM rules )"
                     R"(INNER JOIN profile_rule_mapping ON profile_rule_mapping.rule_id = rules.id )");
  return sql;
}

// `whereAndOrder` is appended to joinedSelect() and `values` fill its placeholders in order. The
// first callback turns the result's column names into positions, and the second uses those
// positions to map each row, so no row has to look up names again.
DbResult<std::vector<Rule>> selectJoinedRules(Session& s, const QString& whereAndOrder, const QVariantList& values) {
  std::vector<Rule> out;
  std::vector<int> positions;
  int orderAt = -1;
  auto read = s.forEachRow(
      joinedSelect() + whereAndOrder, values, "read rules",
      [&](const std::vector<std::string>& fields) {
        positions = tables::rules().columnPositions(fields, kRulesTable);
        auto at = std::find(fields.begin(), fields.end(), "link.order");
        // -1 stands for a result without the link's order column; the row callback then leaves the
        // order empty.
        orderAt = at == fields.end() ? -1 : static_cast<int>(at - fields.begin());
      },
      [&](const Row& row) -> DbResult<void> {
        auto raw = tables::rules().mapRowAt([&](int i) { return row.stored(i); }, positions);
        if (!raw) return std::unexpected(raw.error());
        std::optional<std::string> order;
        // A null order is a valid state, not a read error: the rule simply comes back without one.
        if (orderAt >= 0 && !row.isNull(orderAt)) {
          auto text = convert::readText(row.stored(orderAt), "link.order");
          if (!text) return std::unexpected(text.error());
          order = std::move(*text);
        }
        out.push_back(rowToRule(std::move(*raw), std::move(order)));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

// "profile_id IS NULL" or "profile_id = ?", "scene IS NULL" or "scene = ?", with their values.
void appendListFilter(QString& sql, QVariantList& values, std::optional<std::int64_t> profileId,
                      std::optional<RuleScene> scene) {
  // A missing value needs its own IS NULL text, since "= NULL" is never true in SQL. Each "?" is
  // added together with its value, which keeps the two in step: profile 7 without a scene gives
  // one placeholder and one value.
  if (profileId) {
    sql += QStringLiteral("profile_rule_mapping.profile_id = ?");
    values << sqlId(*profileId);
  } else {
    sql += QStringLiteral("profile_rule_mapping.profile_id IS NULL");
  }
  if (scene) {
    sql += QStringLiteral(" AND profile_rule_mapping.scene = ?");
    values << sqlScene(*scene);
  } else {
    sql += QStringLiteral(" AND profile_rule_mapping.scene IS NULL");
  }
}

Query<std::vector<Rule>> rulesQuery(AppDatabase& db, QString whereAndOrder, QVariantList values) {
  return Query<std::vector<Rule>>(db, kRuleTables,
                                  [sql = std::move(whereAndOrder), values = std::move(values)](Session& s) {
                                    return selectJoinedRules(s, sql, values);
                                  });
}

}  // namespace

// Builds the link's primary text id from the parts that identify it: rule 42 gives "42" in the
// global list and "7_42" under profile 7, with "_" and the scene's name added when there is a
// scene. The order is left out, so moving a rule keeps its id. Stored rows are found by
// recomputing this text, so a change of format would no longer match them.
std::string ruleLinkKey(const models::ProfileRuleLink& link) {
  std::string key;
  if (link.profileId) key = std::to_string(*link.profileId) + "_";
  key += std::to_string(link.ruleId);
  if (link.scene) {
    key += '_';
    key += models::valueName(*link.scene);
  }
  return key;
}

// The rule's order isn't copied here: it belongs to the link and is written by
// ruleLinkToCompanion.
RulesCompanion ruleToCompanion(const Rule& rule) {
  RulesCompanion c;
  c.id = rule.id;
  c.ruleAction = rule.ruleAction;
  c.content = present(rule.content);
  c.ruleTarget = present(rule.ruleTarget);
  c.ruleProvider = present(rule.ruleProvider);
  c.subRule = present(rule.subRule);
  c.noResolve = rule.noResolve;
  c.src = rule.src;
  return c;
}

// The order comes as a separate argument because it is read from the joined link, not from the
// rules row. Both arguments are taken by value so that their strings can be moved into the result.
Rule rowToRule(RawRule row, std::optional<std::string> order) {
  Rule r;
  r.id = row.id;
  r.ruleAction = row.ruleAction;
  r.content = std::move(row.content);
  r.ruleTarget = std::move(row.ruleTarget);
  r.ruleProvider = std::move(row.ruleProvider);
  r.subRule = std::move(row.subRule);
  r.noResolve = row.noResolve;
  r.src = row.src;
  r.order = std::move(order);
  return r;
}

ProfileRuleLinksCompanion ruleLinkToCompanion(const models::ProfileRuleLink& link, std::optional<std::string> order) {
  ProfileRuleLinksCompanion c;
  // The id is derived here and not taken from the caller, so it can't disagree with the profile,
  // rule and scene written beside it.
  c.id = ruleLinkKey(link);
  c.profileId = present(link.profileId);
  c.ruleId = link.ruleId;
  c.scene = present(link.scene);
  c.order = present(order ? std::move(order) : link.order);
  return c;
}

// The row's id is dropped, as ruleLinkKey can rebuild it from the other fields.
models::ProfileRuleLink rowToRuleLink(const RawProfileRuleLink& row) {
  models::ProfileRuleLink link;
  link.profileId = row.profileId;
  link.ruleId = row.ruleId;
  link.scene = row.scene;
  link.order = row.order;
  return link;
}

// ---------------------------------------------------------------------------------------------------------------
// Queries.

Query<std::vector<Rule>> RulesDao::profileRulesQuery() {
  // The global list is picked by the missing profile alone; the scene isn't tested, unlike in the
  // overload for one profile.
  return rulesQuery(db_, QStringLiteral(R"(WHERE profile_rule_mapping.profile_id IS NULL )"
                                        R"(ORDER BY profile_rule_mapping."order" ASC)"),
                    {});
}

Query<std::vector<Rule>> RulesDao::profileRulesQuery(std::int64_t profileId, std::optional<RuleScene> scene) {
  QString sql = QStringLiteral("WHERE ");
  QVariantList values;
  appendListFilter(sql, values, profileId, scene);
  // SQLite puts nulls first in ascending order, so links without an order key lead the list,
  // whereas the proxy groups query puts them last.
  sql += QStringLiteral(R"( ORDER BY profile_rule_mapping."order" ASC)");
  return rulesQuery(db_, std::move(sql), std::move(values));
}

Query<std::vector<std::int64_t>> RulesDao::disabledRuleIdsQuery(std::int64_t profileId) {
  return Query<std::vector<std::int64_t>>(
      db_, kRuleTables, [profileId](Session& s) -> DbResult<std::vector<std::int64_t>> {
        // Only ids are needed, so this runs its own short join instead of mapping whole rules.
        auto rows = s.select(QStringLiteral(R"(SELECT rules.id FROM rules INNER JOIN profile_rule_mapping )"
                                            R"(ON profile_rule_mapping.rule_id = rules.id )"
                                            R"(WHERE profile_rule_mapping.profile_id = ? )"
                                            R"(AND profile_rule_mapping.scene = ? )"
                                            R"(ORDER BY profile_rule_mapping."order" ASC)"),
                             {sqlId(profileId), sqlScene(RuleScene::disabled)}, "read disabled rules");
        if (!rows) return std::unexpected(rows.error());
        std::vector<std::int64_t> ids;
        ids.reserve(rows->size());
        for (const auto& row : *rows) ids.push_back(row.value(0).toLongLong());
        return ids;
      });
}

Query<std::int64_t> RulesDao::customRuleCountQuery(std::int64_t profileId) {
  return Query<std::int64_t>(db_, kRuleTables, [profileId](Session& s) -> DbResult<std::int64_t> {
    auto n = s.selectInt(QStringLiteral("SELECT COUNT(*) FROM rules INNER JOIN profile_rule_mapping "
                                        "ON profile_rule_mapping.rule_id = rules.id "
                                        "WHERE profile_rule_mapping.profile_id = ? AND profile_rule_mapping.scene = ?"),
                         {sqlId(profileId), sqlScene(RuleScene::custom)}, "count custom rules");
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  });
}

// The kernel takes rule lines top down, the first match winning, and the editors list each part by ascending key
// (a rule put first gets a key before the first one): so ascending keys here too, the global part first.
Query<std::vector<Rule>> RulesDao::effectiveRulesQuery(std::int64_t profileId) {
  // Takes the global links and the profile's added links, then drops each rule the profile has
  // disabled, from either part. The CASE is 1 for global links, and DESC puts those first. With
  // global rules 1 ("a0") and 2 ("a1"), added rule 3 ("a0") and rule 1 disabled, the result is 2,
  // 3: keys are compared only within a part.
  return rulesQuery(
      db_,
      QStringLiteral(
          R"(WHERE (profile_rule_mapping.profile_id IS NULL OR (profile_rule_mapping.profile_id = ? )"
          R"(AND profile_rule_mapping.scene = ?)) AND profile_rule_mapping.rule_id NOT IN )"
          R"((SELECT rule_id FROM profile_rule_mapping WHERE profile_id = ? AND scene = ?) )"
          R"(ORDER BY CASE (profile_rule_mapping.profile_id IS NULL) WHEN 1 THEN 1 ELSE 0 END DESC, )"
          R"(profile_rule_mapping."order" ASC)"),
      {sqlId(profileId), sqlScene(RuleScene::added), sqlId(profileId), sqlScene(RuleScene::disabled)});
}

// ---------------------------------------------------------------------------------------------------------------
// Writes.

QCoro::Task<DbResult<std::int64_t>> RulesDao::upsertRuleWithLink(Rule rule, std::optional<std::int64_t> profileId,
                                                                 std::optional<RuleScene> scene) {
  // Rule and link are written in one transaction, the rule first because the link refers to its
  // id.
  std::function<DbResult<std::int64_t>(Session&)> work = [rule = std::move(rule), profileId,
                                                          scene](Session& s) -> DbResult<std::int64_t> {
    auto ruleRow = s.upsert(tables::rules(), ruleToCompanion(rule));
    if (!ruleRow) return std::unexpected(ruleRow.error());
    // A zero result from the rule's upsert ends the work here: no link is written and the caller
    // gets 0.
    if (*ruleRow == 0) return 0;
    models::ProfileRuleLink link;
    link.profileId = profileId;
    link.ruleId = rule.id;
    link.scene = scene;
    // The link takes the rule's own order, so a rule passed without one is linked with a null
    // position.
    link.order = rule.order;
    return s.upsert(tables::profileRuleMapping(), ruleLinkToCompanion(link));
  };
  auto op = db_.transaction<std::int64_t>(std::move(work));
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<std::int64_t>> RulesDao::upsertAddedRule(std::int64_t profileId, Rule rule) {
  auto op = upsertRuleWithLink(std::move(rule), profileId, RuleScene::added);
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<std::int64_t>> RulesDao::upsertCustomRule(std::int64_t profileId, Rule rule) {
  auto op = upsertRuleWithLink(std::move(rule), profileId, RuleScene::custom);
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<std::int64_t>> RulesDao::setRuleLinkOrder(std::string order, std::int64_t ruleId,
                                                               std::optional<std::int64_t> profileId,
                                                               std::optional<RuleScene> scene) {
  QString sql = QStringLiteral(R"(UPDATE profile_rule_mapping SET "order" = ? WHERE )");
  // The order is bound first because SET precedes WHERE; appendListFilter then adds profile and
  // scene, and the rule id comes last.
  QVariantList values{sqlText(order)};
  appendListFilter(sql, values, profileId, scene);
  sql += QStringLiteral(" AND profile_rule_mapping.rule_id = ?");
  values << sqlId(ruleId);
  std::function<DbResult<std::int64_t>(Session&)> work = [sql = std::move(sql),
                                                          values = std::move(values)](Session& s)
      -> DbResult<std::int64_t> {
    auto r = s.execute(sql, values, "set rule order");
    if (!r) return std::unexpected(r.error());
    // Just the link table is announced, as the rules row stays untouched. This happens even when
    // no link matched, in which case the result is 0.
    s.markChanged(kProfileRuleMappingTable, UpdateKind::update);
    return r->rowsAffected;
  };
  auto op = db_.run<std::int64_t>(std::move(work));
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<std::int64_t>> RulesDao::updateGlobalRuleOrder(std::string order, std::int64_t ruleId) {
  // With neither profile nor scene given, the filter asks for null in both columns, which is how a
  // global link is stored.
  auto op = setRuleLinkOrder(std::move(order), ruleId);
  co_return co_await std::move(op);
}

// The same rule can be linked to a profile under several scenes, each with its own position, so
// the scene is needed to move the right link.
QCoro::Task<DbResult<std::int64_t>> RulesDao::setAddedRuleOrder(std::int64_t profileId, std::string order,
                                                                std::int64_t ruleId) {
  auto op = setRuleLinkOrder(std::move(order), ruleId, profileId, RuleScene::added);
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<std::int64_t>> RulesDao::setCustomRuleOrder(std::int64_t profileId, std::string order,
                                                                 std::int64_t ruleId) {
  auto op = setRuleLinkOrder(std::move(order), ruleId, profileId, RuleScene::custom);
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<std::int64_t>> RulesDao::deleteRulesWhere(std::vector<std::int64_t> ruleIds) {
  // Nothing to delete, so the database isn't asked at all.
  if (ruleIds.empty()) co_return std::int64_t{0};
  Filter chosen{QString::fromLatin1("id IN (SELECT value FROM json_each(?))"), {idArray(ruleIds)}};
  auto op = db_.deleteRowsWhere(tables::rules(), std::move(chosen));
  co_return co_await std::move(op);
}

// The link is a mark rather than a place in a list, so it gets no order key; effectiveRulesQuery
// just checks that it exists. The rule itself and its other links stay as they are, which lets
// removeDisabledRuleLink switch it on again.
QCoro::Task<DbResult<std::int64_t>> RulesDao::addDisabledRuleLink(std::int64_t profileId, std::int64_t ruleId) {
  models::ProfileRuleLink link;
  link.profileId = profileId;
  link.ruleId = ruleId;
  link.scene = RuleScene::disabled;
  auto op = db_.insertRow(tables::profileRuleMapping(), ruleLinkToCompanion(link));
  co_return co_await std::move(op);
}

QCoro::Task<DbResult<bool>> RulesDao::removeDisabledRuleLink(std::int64_t profileId, std::int64_t ruleId) {
  models::ProfileRuleLink link;
  link.profileId = profileId;
  link.ruleId = ruleId;
  link.scene = RuleScene::disabled;
  // The id is recomputed from the same three fields addDisabledRuleLink used, so no lookup is
  // needed first.
  Filter chosen{QString::fromLatin1("id = ?"), {sqlText(ruleLinkKey(link))}};
  auto op = db_.deleteRowsWhere(tables::profileRuleMapping(), std::move(chosen));
  auto n = co_await std::move(op);
  if (!n) co_return std::unexpected(n.error());
  // False means the rule wasn't disabled for this profile; that is a normal outcome, not an error.
  co_return *n > 0;
}

// Renames the target in rules linked to the profile as custom. The target sits in the shared rules
// row, so another list that links the same rule shows the new name too.
QCoro::Task<DbResult<std::int64_t>> RulesDao::renameRuleTarget(std::int64_t profileId, std::string newName,
                                                               std::string oldName) {
  // The order matches the statement's placeholders: the new name for SET, then the old name,
  // profile and scene for WHERE. Swapping the two names would rename in the opposite direction.
  QVariantList values{sqlText(newName), sqlText(oldName), sqlId(profileId), sqlScene(RuleScene::custom)};
  std::function<DbResult<std::int64_t>(Session&)> work = [values = std::move(values)](Session& s)
      -> DbResult<std::int64_t> {
    auto r = s.execute(QStringLiteral("UPDATE rules SET rule_target = ? WHERE rule_target = ? AND id IN "
                                      "(SELECT rule_id FROM profile_rule_mapping WHERE profile_id = ? AND scene = ?)"),
                       values, "rename rule target");
    if (!r) return std::unexpected(r.error());
    s.markChanged(kRulesTable, UpdateKind::update);
    return r->rowsAffected;
  };
  auto op = db_.run<std::int64_t>(std::move(work));
  co_return co_await std::move(op);
}

// Replaces the profile's custom list. The sequence matters: rules are stored before links refer to
// them, old custom links go before the new ones are written, and unlinked rules are cleared at the
// very end. The profile's links in other scenes are kept.
void RulesDao::saveRulesWithLinks(Batch& batch, const std::vector<Rule>& rules, std::int64_t profileId) {
  for (const Rule& rule : rules) batch.upsert(tables::rules(), ruleToCompanion(rule));
  batch.deleteWhere(tables::profileRuleMapping(), Filter{QStringLiteral("profile_id = ? AND scene = ?"),
                                                         {sqlId(profileId), sqlScene(RuleScene::custom)}});
  // Positions come from the vector, not from each rule's own order: the first rule gets "a0", the
  // second "a1".
  const std::vector<std::string> keys = generateOrderKeys(static_cast<int>(rules.size()));
  for (std::size_t i = 0; i < rules.size(); ++i) {
    models::ProfileRuleLink link;
    link.profileId = profileId;
    link.ruleId = rules[i].id;
    link.scene = RuleScene::custom;
    batch.upsert(tables::profileRuleMapping(), ruleLinkToCompanion(link, keys[i]));
  }
  // Removes every rule that no link names, whichever profile it once belonged to. Before the loop
  // above, this would also delete rules that are new in this save, since their links wouldn't
  // exist yet.
  batch.deleteWhere(tables::rules(),
                    Filter{QStringLiteral("id NOT IN (SELECT rule_id FROM profile_rule_mapping)"), {}});
}

// Makes both tables match the given lists, across all profiles. Each half upserts what is given
// and then deletes the rows whose id isn't among them, so surviving rows are updated in place.
void RulesDao::syncRulesAndLinks(Batch& batch, const std::vector<Rule>& rules,
                                 const std::vector<models::ProfileRuleLink>& links) {
  std::vector<std::int64_t> ruleIds;
  ruleIds.reserve(rules.size());
  for (const Rule& rule : rules) {
    batch.upsert(tables::rules(), ruleToCompanion(rule));
    ruleIds.push_back(rule.id);
  }
  // An empty `rules` makes this delete every rule, because NOT IN holds for all rows when the list
  // has no entries.
  batch.deleteWhere(tables::rules(),
                    Filter{QStringLiteral("id NOT IN (SELECT value FROM json_each(?))"), {idArray(ruleIds)}});
  // One run of keys serves all lists together. That keeps each list in order, since keys matter
  // only relative to each other: links of profiles 1, 2, 1 get "a0", "a1", "a2", and profile 1
  // reads its own as "a0", "a2".
  const std::vector<std::string> keys = generateOrderKeys(static_cast<int>(links.size()));
  std::vector<std::string> linkIds;
  linkIds.reserve(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    batch.upsert(tables::profileRuleMapping(), ruleLinkToCompanion(links[i], keys[i]));
    // This must be the same text that ruleLinkToCompanion stores as the id, or the delete below
    // would remove the link just written.
    linkIds.push_back(ruleLinkKey(links[i]));
  }
  batch.deleteWhere(tables::profileRuleMapping(),
                    Filter{QStringLiteral("id NOT IN (SELECT value FROM json_each(?))"), {textArray(linkIds)}});
}

QCoro::Task<DbResult<void>> RulesDao::rebuildRuleLinkOrder() {
  std::function<DbResult<void>(Session&)> work = [](Session& s) -> DbResult<void> {
    // The namespace is needed: inside the class, the bare name would find this method and not the
    // free function that does the work on the connection.
    auto r = database::rebuildRuleLinkOrder(s.connection());
    // Announced only on success; a failure is passed on to the caller unchanged.
    if (r) s.markChanged(kProfileRuleMappingTable, UpdateKind::any);
    return r;
  };
  auto op = db_.run<void>(std::move(work));
  co_return co_await std::move(op);
}

}  // namespace tarvolen::database
