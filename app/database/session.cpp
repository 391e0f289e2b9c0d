#include "app/database/session.h"

#include <algorithm>

#include <QSqlError>
#include <QSqlQuery>

#include "app/models/snowflake.h"

namespace tarvolen::database {
namespace {

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

QString quoted(std::string_view name) { return u'"' + qtext(name) + u'"'; }

DbError sqlError(std::string_view purpose, const QSqlError& e) {
  QString text = e.databaseText().isEmpty() ? e.text() : e.databaseText();
  std::string out(purpose);
  if (!out.empty()) out += ": ";
  out += text.toStdString();
  return DbError{std::move(out)};
}

// Runs one statement on `q`; the values bound in order.
bool runQuery(QSqlQuery& q, const QString& sql, const QVariantList& values) {
  q.setForwardOnly(true);
  if (!q.prepare(sql)) return false;
  for (const auto& v : values) q.addBindValue(v);
  return q.exec();
}

struct Rule {
  std::string_view from;
  std::string_view to;
};
constexpr Rule kDeleteRules[] = {
    {kProfilesTable, kProfileRuleMappingTable},
    {kRulesTable, kProfileRuleMappingTable},
    {kProfilesTable, kProxyGroupsTable},
};

}  // namespace

TableUpdates propagateUpdates(TableUpdates updates) {
  auto has = [&](const TableUpdate& u) { return std::find(updates.begin(), updates.end(), u) != updates.end(); };
  TableUpdates unique;
  for (auto& u : updates)
    if (std::find(unique.begin(), unique.end(), u) == unique.end()) unique.push_back(u);
  updates = std::move(unique);
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < updates.size(); ++i) {
      const TableUpdate u = updates[i];
      if (u.kind != UpdateKind::delete_ && u.kind != UpdateKind::any) continue;
      for (const auto& rule : kDeleteRules) {
        if (u.table != rule.from) continue;
        TableUpdate added{std::string(rule.to), UpdateKind::delete_};
        if (!has(added)) {
          updates.push_back(std::move(added));
          grew = true;
        }
      }
    }
  }
  return updates;
}

bool touchesAny(const TableUpdates& updates, const std::vector<std::string>& tables) {
  for (const auto& u : updates)
    if (std::find(tables.begin(), tables.end(), u.table) != tables.end()) return true;
  return false;
}

DbResult<ExecResult> Session::execute(const QString& sql, const QVariantList& values, std::string_view purpose) {
  QSqlQuery q(db_);
  if (!runQuery(q, sql, values)) return std::unexpected(sqlError(purpose, q.lastError()));
  ExecResult r;
  r.rowsAffected = q.numRowsAffected();
  r.lastInsertId = q.lastInsertId().toLongLong();
  return r;
}

DbResult<std::vector<QSqlRecord>> Session::select(const QString& sql, const QVariantList& values,
                                                  std::string_view purpose) {
  QSqlQuery q(db_);
  if (!runQuery(q, sql, values)) return std::unexpected(sqlError(purpose, q.lastError()));
  std::vector<QSqlRecord> rows;
  while (q.next()) rows.push_back(q.record());
  if (q.lastError().isValid()) return std::unexpected(sqlError(purpose, q.lastError()));
  return rows;
}

DbResult<std::optional<std::int64_t>> Session::selectInt(const QString& sql, const QVariantList& values,
                                                         std::string_view purpose) {
  auto rows = select(sql, values, purpose);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().count() == 0 || rows->front().isNull(0)) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(rows->front().value(0).toLongLong());
}

DbResult<std::int64_t> Session::upsert(const TableDescriptor& table, const ColumnValues& given) {
  ColumnValues values = given;
  if (table.actualName() == kProxyGroupsTable) {
    auto it = std::find_if(values.begin(), values.end(), [](const auto& e) { return e.first == "id"; });
    if (it == values.end() || it->second.isNull() || it->second.toLongLong() <= 0) {
      auto id = models::nextSnowflakeId();
      if (!id) return std::unexpected(DbError{"write proxy_groups: " + id.error().text()});
      if (it == values.end())
        values.insert(values.begin(), {"id", QVariant(static_cast<qlonglong>(*id))});
      else
        it->second = QVariant(static_cast<qlonglong>(*id));
    }
  }
  const std::string purpose = "write " + std::string(table.actualName());
  if (auto failures = table.validateWrite(values, true); !failures.empty()) {
    std::string text = purpose + ": refused:";
    for (const auto& f : failures) text += " " + f + ";";
    text.pop_back();
    return std::unexpected(DbError{std::move(text)});
  }
  QString sql = "INSERT INTO " + quoted(table.actualName());
  QVariantList binds;
  if (values.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    QStringList names, marks, sets;
    for (const auto& [name, v] : values) {
      names << quoted(name);
      marks << QStringLiteral("?");
      sets << quoted(name) + QStringLiteral(" = ?");
      binds << v;
    }
    // The update step uses the companion's own values, bound a second time.
    for (const auto& [name, v] : values) binds << v;
    sql += " (" + names.join(", ") + ") VALUES (" + marks.join(", ") + ") ON CONFLICT (" +
           quoted(table.primaryKey()) + ") DO UPDATE SET " + sets.join(", ");
  }
  auto r = execute(sql, binds, purpose);
  if (!r) return std::unexpected(r.error());
  markChanged(table.actualName(), UpdateKind::insert);
  return r->lastInsertId;
}

DbResult<std::int64_t> Session::deleteWhere(const TableDescriptor& table, const Filter& filter) {
  const std::string purpose = "delete from " + std::string(table.actualName());
  const QString where = filter.sql.isEmpty() ? QString() : QStringLiteral(" WHERE ") + filter.sql;
  if (table.actualName() != kProfilesTable) {
    auto r = execute("DELETE FROM " + quoted(table.actualName()) + where, filter.values, purpose);
    if (!r) return std::unexpected(r.error());
    markChanged(table.actualName(), UpdateKind::delete_);
    return r->rowsAffected;
  }
  // A profile takes its links and proxy groups with it; SQLite may give its id to the next profile.
  return inTransaction([&]() -> DbResult<std::int64_t> {
    const QString chosen = "SELECT id FROM " + quoted(kProfilesTable) + where;
    for (std::string_view dependent : {kProfileRuleMappingTable, kProxyGroupsTable}) {
      auto r = execute("DELETE FROM " + quoted(dependent) + " WHERE profile_id IN (" + chosen + ")", filter.values,
                       purpose);
      if (!r) return std::unexpected(r.error());
    }
    auto r = execute("DELETE FROM " + quoted(kProfilesTable) + where, filter.values, purpose);
    if (!r) return std::unexpected(r.error());
    markChanged(kProfilesTable, UpdateKind::delete_);
    return r->rowsAffected;
  });
}

void Session::markChanged(std::string_view table, UpdateKind kind) {
  TableUpdate u{std::string(table), kind};
  if (std::find(updates_.begin(), updates_.end(), u) == updates_.end()) updates_.push_back(std::move(u));
}

DbResult<void> Session::begin() {
  QString sql = depth_ == 0 ? QStringLiteral("BEGIN") : QStringLiteral("SAVEPOINT tv_sp_%1").arg(depth_);
  auto r = execute(sql, {}, "begin transaction");
  if (!r) return std::unexpected(r.error());
  ++depth_;
  return {};
}

DbResult<void> Session::commit() {
  QString sql = depth_ == 1 ? QStringLiteral("COMMIT") : QStringLiteral("RELEASE tv_sp_%1").arg(depth_ - 1);
  auto r = execute(sql, {}, "commit transaction");
  if (!r) return std::unexpected(r.error());
  --depth_;
  return {};
}

void Session::rollback() {
  if (depth_ == 1) {
    (void)execute(QStringLiteral("ROLLBACK"), {}, "roll back");
  } else {
    const QString name = QStringLiteral("tv_sp_%1").arg(depth_ - 1);
    (void)execute("ROLLBACK TO " + name, {}, "roll back");
    (void)execute("RELEASE " + name, {}, "roll back");
  }
  --depth_;
}

void Batch::deleteWhere(const TableDescriptor& table, Filter filter) {
  add([table, f = std::move(filter)](Session& s) -> DbResult<void> {
    auto r = s.deleteWhere(table, f);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

void Batch::execute(QString sql, QVariantList values, TableUpdates changed) {
  add([sql = std::move(sql), values = std::move(values), changed = std::move(changed)](Session& s) -> DbResult<void> {
    auto r = s.execute(sql, values, "batch statement");
    if (!r) return std::unexpected(r.error());
    for (const auto& u : changed) s.markChanged(u.table, u.kind);
    return {};
  });
}

DbResult<void> Batch::run(Session& s) const {
  for (const auto& step : steps_)
    if (auto r = step(s); !r) return r;
  return {};
}

}  // namespace tarvolen::database
