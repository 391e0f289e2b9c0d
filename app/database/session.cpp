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

// Statements of texts made from outside values (raw updates, filters) could grow the cache without end.
constexpr std::size_t kMaxKeptStatements = 256;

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

Session::~Session() { clearStatements(); }

void Session::clearStatements() { statements_.clear(); }

DbResult<QSqlQuery*> Session::runStatement(const QString& sql, const QVariantList& values, std::string_view purpose) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    if (statements_.size() >= kMaxKeptStatements) statements_.clear();
    auto q = std::make_unique<QSqlQuery>(db_);
    q->setForwardOnly(true);
    if (!q->prepare(sql)) return std::unexpected(sqlError(purpose, q->lastError()));
    it = statements_.emplace(sql, std::move(q)).first;
  }
  QSqlQuery& q = *it->second;
  for (qsizetype i = 0; i < values.size(); ++i) q.bindValue(static_cast<int>(i), values[i]);
  if (!q.exec()) {
    DbError e = sqlError(purpose, q.lastError());
    q.finish();
    return std::unexpected(std::move(e));
  }
  return &q;
}

DbResult<ExecResult> Session::execute(const QString& sql, const QVariantList& values, std::string_view purpose) {
  auto q = runStatement(sql, values, purpose);
  if (!q) return std::unexpected(q.error());
  ExecResult r;
  r.rowsAffected = (*q)->numRowsAffected();
  r.lastInsertId = (*q)->lastInsertId().toLongLong();
  (*q)->finish();
  return r;
}

DbResult<void> Session::forEachRow(const QString& sql, const QVariantList& values, std::string_view purpose,
                                   const std::function<void(const QSqlRecord& fields)>& onFields,
                                   const std::function<DbResult<void>(const QSqlQuery& row)>& onRow) {
  auto run = runStatement(sql, values, purpose);
  if (!run) return std::unexpected(run.error());
  QSqlQuery& q = **run;
  if (onFields) onFields(q.record());
  DbResult<void> out;
  while (out && q.next()) out = onRow(q);
  if (out && q.lastError().isValid()) out = std::unexpected(sqlError(purpose, q.lastError()));
  q.finish();
  return out;
}

DbResult<std::vector<QSqlRecord>> Session::select(const QString& sql, const QVariantList& values,
                                                  std::string_view purpose) {
  std::vector<QSqlRecord> rows;
  auto read = forEachRow(sql, values, purpose, {}, [&](const QSqlQuery& q) -> DbResult<void> {
    rows.push_back(q.record());
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return rows;
}

DbResult<std::optional<std::int64_t>> Session::selectInt(const QString& sql, const QVariantList& values,
                                                         std::string_view purpose) {
  std::optional<std::int64_t> first;
  bool seen = false;
  auto read = forEachRow(sql, values, purpose, {}, [&](const QSqlQuery& q) -> DbResult<void> {
    if (seen) return {};
    seen = true;
    const QVariant v = q.value(0);
    if (!v.isNull()) first = v.toLongLong();
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return first;
}

DbResult<std::int64_t> Session::upsert(const TableDescriptor& table, const ColumnValues& given) {
  const ColumnValues* chosen = &given;
  ColumnValues withId;
  if (table.actualName() == kProxyGroupsTable) {
    withId = given;
    auto it = std::find_if(withId.begin(), withId.end(), [](const auto& e) { return e.first == "id"; });
    if (it == withId.end() || it->second.isNull() || it->second.toLongLong() <= 0) {
      auto id = models::nextSnowflakeId();
      if (!id) return std::unexpected(DbError{"write proxy_groups: " + id.error().text()});
      if (it == withId.end())
        withId.insert(withId.begin(), {"id", QVariant(static_cast<qlonglong>(*id))});
      else
        it->second = QVariant(static_cast<qlonglong>(*id));
    }
    chosen = &withId;
  }
  const ColumnValues& values = *chosen;
  const std::string purpose = "write " + std::string(table.actualName());
  if (auto failures = table.validateWrite(values, true); !failures.empty()) {
    std::string text = purpose + ": refused:";
    for (const auto& f : failures) text += " " + f + ";";
    text.pop_back();
    return std::unexpected(DbError{std::move(text)});
  }
  QVariantList binds;
  binds.reserve(static_cast<qsizetype>(2 * values.size()));
  for (const auto& [name, v] : values) binds << v;
  // The update step uses the companion's own values, bound a second time.
  for (const auto& [name, v] : values) binds << v;
  const QString& sql = upsertSql(table.def(), values);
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

const QString& Session::upsertSql(const TableDef& def, const ColumnValues& values) {
  UpsertKey key{&def, 0};
  for (const auto& [name, v] : values) {
    const ColumnDef* c = def.column(name);
    key.columns |= std::uint64_t{1} << (c ? static_cast<std::size_t>(c - def.columns.data()) : def.columns.size());
  }
  auto it = upserts_.find(key);
  if (it != upserts_.end()) return it->second;
  QString sql = "INSERT INTO " + quoted(def.name);
  if (values.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    QStringList names, marks, sets;
    for (const auto& [name, v] : values) {
      names << quoted(name);
      marks << QStringLiteral("?");
      sets << quoted(name) + QStringLiteral(" = ?");
    }
    sql += " (" + names.join(", ") + ") VALUES (" + marks.join(", ") + ") ON CONFLICT (" + quoted(def.primaryKey) +
           ") DO UPDATE SET " + sets.join(", ");
  }
  return upserts_.emplace(key, std::move(sql)).first->second;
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
