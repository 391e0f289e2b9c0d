/*
 * Brings an older SQLite database up to the current layout. upgradeSchema drives the work: it
 * creates two tables, has the rule links re-keyed and the rules table split from one text line
 * into columns, then stores the new version number. Each step opens its own Savepoint on the
 * shared connection, nested in the outer one, so nothing is final until the outermost is released.
 * Errors travel up as DbError values, and an early return makes the Savepoint destructors undo the
 * work.
 */
#include "app/database/schema_upgrade.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QThread>
#include <QVariant>

#include "app/database/order_keys.h"
#include "app/database/rules_dao.h"
#include "app/database/schema.h"
#include "app/database/session.h"
#include "app/models/profile.h"
#include "app/state/logger/app_logger.h"

namespace tarvolen::database {
namespace {

// Call it before the query runs anything else, since lastError() reflects only the latest
// operation.
DbError queryError(const QString& purpose, const QSqlQuery& q) {
  return DbError{(purpose + QStringLiteral(": ") + q.lastError().text()).toStdString()};
}

DbResult<void> execSql(QSqlDatabase& db, const QString& sql, const QString& purpose) {
  QSqlQuery q(db);
  if (!q.exec(sql)) return std::unexpected(queryError(purpose, q));
  return {};
}

// A transaction that nests: a savepoint starts one when none is open and becomes part of an open one otherwise.
// Left without commit() it rolls back everything done since it began.
class Savepoint {
 public:
  // The name goes into the SQL text unquoted, so it must be a plain identifier. Only a reference
  // to the connection is kept, so the connection must outlive this object.
  Savepoint(QSqlDatabase& db, QString name) : db_(db), name_(std::move(name)) {}
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint() {
    if (!open_) return;
    QSqlQuery q(db_);
    // ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack. The RELEASE after
    // it takes it off; without that the transaction would stay open.
    q.exec(QStringLiteral("ROLLBACK TO ") + name_);
    q.exec(QStringLiteral("RELEASE ") + name_);
  }

  DbResult<void> begin() {
    auto r = execSql(db_, QStringLiteral("SAVEPOINT ") + name_, QStringLiteral("begin ") + name_);
    // A failed begin leaves open_ false, so the destructor doesn't roll back to a savepoint that
    // was never made.
    open_ = r.has_value();
    return r;
  }
  DbResult<void> commit() {
    auto r = execSql(db_, QStringLiteral("RELEASE ") + name_, QStringLiteral("commit ") + name_);
    // Cleared only on success: if the RELEASE fails, the destructor still rolls back.
    if (r) open_ = false;
    return r;
  }

 private:
  QSqlDatabase& db_;
  QString name_;
  bool open_ = false;
};

QVariant optionalText(const std::optional<std::string>& s) {
  // An absent value becomes a null QVariant of string type, which is bound as SQL NULL.
  return s ? QVariant(QString::fromStdString(*s)) : QVariant(QMetaType::fromType<QString>());
}

// The rule that a legacy text line becomes. A line the parser refuses keeps its row and its text, as the content
// of the rule the parser makes of an empty line (DOMAIN to "DIRECT"): the user still finds it in the editor, and
// the kernel still gets a line it can load.
models::Rule legacyRule(std::int64_t id, const QString& line) {
  auto parsed = models::parseRuleLine(line.toStdString(), id);
  if (parsed) return *std::move(parsed);
  // Runs on the database worker; the logger takes the line to its own thread.
  state::AppLogger::instance().logAppMessage(QStringLiteral("Database upgrade kept rule %1 as it stands: %2")
                                                    .arg(id)
                                                    .arg(QString::fromStdString(parsed.error().text())),
                                                state::LogLevel::warning);
  models::Rule kept = models::parseRuleLine("", id).value_or(models::Rule{});
  // Set again because the fallback, a default Rule, doesn't carry the row's id.
  kept.id = id;
  kept.content = line.toStdString();
  return kept;
}

}  // namespace

DbResult<void> rebuildRuleLinkOrder(QSqlDatabase& db) {
  Savepoint tx(db, QStringLiteral("rebuild_rule_link_order"));
  if (auto r = tx.begin(); !r) return r;
  Session s(db);

  const auto& table = tables::profileRuleMapping();
  // Sorting by id last settles ties between equal order values, so the result doesn't depend on
  // how SQLite happens to read the rows. "order" is quoted because it is an SQL keyword.
  auto rows = s.selectRows(table, QStringLiteral(R"(SELECT * FROM profile_rule_mapping )"
                                                 R"(ORDER BY scene ASC, "order" DESC, id DESC)"));
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return tx.commit();

  // One run of keys covers the links of all scenes together. With two links in one scene and one
  // in the next, the first scene takes keys[0] and keys[1], and the next takes keys[2].
  const std::vector<std::string> keys = generateOrderKeys(static_cast<int>(rows->size()));
  std::vector<std::string> written;
  written.reserve(rows->size());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const ProfileRuleLinksCompanion c = ruleLinkToCompanion(rowToRuleLink((*rows)[i]), keys[i]);
    if (auto r = s.upsert(table, c); !r) return std::unexpected(r.error());
    // The id comes from the rebuilt link and may differ from the one the row was read with.
    written.push_back(*c.id);
  }
  // A link stored under a key of another form would now stand twice in its list.
  for (const RawProfileRuleLink& row : *rows) {
    // Compares with all written ids, not just this row's own new one: an old id that another link
    // was just written under must not be deleted.
    if (std::find(written.begin(), written.end(), row.id) != written.end()) continue;
    if (auto r = s.deleteWhere(table, Filter{QStringLiteral("id = ?"), {QString::fromStdString(row.id)}}); !r)
      return std::unexpected(r.error());
  }
  return tx.commit();
}

DbResult<void> migrateRulesTable(QSqlDatabase& db) {
  Savepoint tx(db, QStringLiteral("migrate_rules_table"));
  if (auto r = tx.begin(); !r) return r;

  QStringList columns;
  {
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA table_info(rules)")))
      return std::unexpected(queryError(QStringLiteral("read the rules table's columns"), q));
    while (q.next()) columns.push_back(q.value(QStringLiteral("name")).toString());
  }
  if (columns.isEmpty()) {
    if (auto r = execSql(db, QString::fromStdString(tables::rules().createStatement()),
                         QStringLiteral("create the rules table"));
        !r)
      return r;
    return tx.commit();
  }
  // This one column can stand for the whole new layout, because the savepoint lets the added
  // columns, the copied data and the dropped column take effect only together.
  if (columns.contains(QStringLiteral("rule_action"))) return tx.commit();

  // SQLite accepts a new NOT NULL column only with a non-null default, which existing rows show
  // until the update below fills them.
  static const char* const kAddColumns[] = {
      R"(ALTER TABLE rules ADD COLUMN rule_action TEXT NOT NULL DEFAULT "")",
      "ALTER TABLE rules ADD COLUMN content TEXT",
      "ALTER TABLE rules ADD COLUMN rule_target TEXT",
      "ALTER TABLE rules ADD COLUMN rule_provider TEXT",
      "ALTER TABLE rules ADD COLUMN sub_rule TEXT",
      "ALTER TABLE rules ADD COLUMN no_resolve INTEGER NOT NULL DEFAULT 0",
      "ALTER TABLE rules ADD COLUMN src INTEGER NOT NULL DEFAULT 0",
  };
  for (const char* sql : kAddColumns)
    if (auto r = execSql(db, QString::fromLatin1(sql), QStringLiteral("add a rules column")); !r) return r;

  // All lines are read into memory first, and the block ends the query, so no read is still open
  // on the table while it is updated and altered.
  std::vector<std::pair<std::int64_t, QString>> lines;
  {
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT id, value FROM rules")))
      return std::unexpected(queryError(QStringLiteral("read the rule lines"), q));
    while (q.next()) lines.emplace_back(q.value(0).toLongLong(), q.value(1).toString());
  }
  {
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("UPDATE rules SET rule_action = ?, content = ?, rule_target = ?, "
                                  "rule_provider = ?, sub_rule = ?, no_resolve = ?, src = ? WHERE id = ?")))
      return std::unexpected(queryError(QStringLiteral("prepare the rule update"), q));
    // Positions 0 to 6 follow the SET list and 7 is the id in the WHERE clause; changing the
    // column list means renumbering these. Every position is bound anew for each row, so no value
    // carries over from the previous rule.
    for (const auto& [id, line] : lines) {
      const models::Rule rule = legacyRule(id, line);
      q.bindValue(0, QString::fromUtf8(models::valueName(rule.ruleAction)));
      q.bindValue(1, optionalText(rule.content));
      q.bindValue(2, optionalText(rule.ruleTarget));
      q.bindValue(3, optionalText(rule.ruleProvider));
      q.bindValue(4, optionalText(rule.subRule));
      q.bindValue(5, rule.noResolve ? 1 : 0);
      q.bindValue(6, rule.src ? 1 : 0);
      q.bindValue(7, QVariant::fromValue<qlonglong>(id));
      if (!q.exec()) return std::unexpected(queryError(QStringLiteral("update a migrated rule"), q));
    }
  }
  // Must come after the updates, since this column holds the only stored copy of the lines.
  if (auto r = execSql(db, QStringLiteral("ALTER TABLE rules DROP COLUMN value"),
                       QStringLiteral("drop the rule line column"));
      !r)
    return r;
  if (auto r = execSql(db, QString::fromUtf8(kCreateIdxRuleTarget.data(), kCreateIdxRuleTarget.size()),
                       QStringLiteral("create idx_rule_target"));
      !r)
    return r;
  return tx.commit();
}

DbResult<void> upgradeSchema(QSqlDatabase& db, int from, int to) {
  // From version 2 on nothing is touched, not even the stored version. With from 1 and to 2, all
  // the steps run and user_version ends as 2.
  if (from >= 2) return {};
  Savepoint tx(db, QStringLiteral("upgrade_schema"));
  if (auto r = tx.begin(); !r) return r;
  if (auto r = execSql(db, QString::fromStdString(tables::proxyGroups().createStatement()),
                       QStringLiteral("create the proxy_groups table"));
      !r)
    return r;
  if (auto r = execSql(db, QString::fromStdString(tables::iconRecords().createStatement()),
                       QStringLiteral("create the icon_records table"));
      !r)
    return r;
  // On success the inner savepoint merges into upgrade_schema. If migrateRulesTable then fails,
  // this re-keying and both new tables are rolled back too.
  if (auto r = rebuildRuleLinkOrder(db); !r) return r;
  if (auto r = migrateRulesTable(db); !r) return r;
  // Stored with the steps, so that an interrupted upgrade leaves version 1 and nothing else.
  if (auto r = execSql(db, QStringLiteral("PRAGMA user_version = %1;").arg(to),
                       QStringLiteral("store the schema version"));
      !r)
    return r;
  return tx.commit();
}

}  // namespace tarvolen::database
