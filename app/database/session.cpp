/*
 * Runs SQL straight on the sqlite3 handle beneath Qt's connection. Each statement passes through
 * bindStatement, which prepares or reuses it and binds the values, is then stepped, and ends in
 * finish, which frees it for its next use. Upserts and deletes are built on execute and note the
 * tables they changed in a list that a failed transaction cuts back. Nested transactions are told
 * apart by a depth counter, and a batch replays its stored steps against the session it is given.
 */
#include "app/database/session.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <algorithm>

#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>

#include "app/models/snowflake.h"

namespace tarvolen::database {
namespace {

QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The quotes make SQLite read the name as an identifier even when it is a keyword. The name goes
// in unescaped, so this is for schema names, not for outside text.
QString quoted(std::string_view name) { return u'"' + qtext(name) + u'"'; }

DbError withPurpose(std::string_view purpose, std::string_view text) {
  std::string out(purpose);
  if (!out.empty()) out += ": ";
  out += text;
  return DbError{std::move(out)};
}

// Whether the driver's plugin resolves SQLite to the very library this program calls. Debian's plugin links the
// system libsqlite3; a driver built with a copy of its own would keep its own global state (locks, allocator), and
// its handle must then not be used here.
bool driverSharesLibrary(const QSqlDriver* driver) {
  // Worked out once per process, from the first driver passed in; later calls get the same answer
  // whatever driver they pass.
  static const bool shared = [driver] {
    Dl_info info{};
    // The driver's virtual table lives in its plugin.
    const void* vtable = *reinterpret_cast<void* const*>(driver);
    if (!dladdr(vtable, &info) || !info.dli_fname) return false;
    // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the check cannot
    // bring in a second copy. The dlclose below gives back just this extra reference.
    void* plugin = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (!plugin) return false;
    // A lookup through the plugin's handle also searches the libraries it depends on. With a
    // shared SQLite it finds the same function address as this program does; another copy, or no
    // such symbol, compares unequal.
    void* theirs = dlsym(plugin, "sqlite3_libversion");
    dlclose(plugin);
    return theirs == reinterpret_cast<void*>(&sqlite3_libversion);
  }();
  return shared;
}

// The sqlite3 handle under Qt's driver, when that driver runs on this program's library.
sqlite3* driverHandle(QSqlDatabase& db) {
  if (!db.isOpen() || !db.driver()) return nullptr;
  const QVariant h = db.driver()->handle();
  // The variant holds the pointer itself, so constData() is the address of a sqlite3*. Without the
  // type check the cast below could read some other driver's handle as one.
  if (!h.isValid() || qstrcmp(h.typeName(), "sqlite3*") != 0) return nullptr;
  if (!driverSharesLibrary(db.driver())) return nullptr;
  return *static_cast<sqlite3* const*>(h.constData());
}

// Binds one value at position `at`, counted from 1, and returns SQLite's result code. Types
// without a case of their own are bound as their text form.
int bindValue(sqlite3_stmt* s, int at, const QVariant& v) {
  if (v.isNull()) return sqlite3_bind_null(s, at);
  switch (v.typeId()) {
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::Long:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
      return sqlite3_bind_int64(s, at, v.toLongLong());
    case QMetaType::ULongLong:
    case QMetaType::ULong:
      // SQLite integers are signed, so a value above the signed range wraps: 2^64 - 1 is stored as
      // -1.
      return sqlite3_bind_int64(s, at, static_cast<sqlite3_int64>(v.toULongLong()));
    case QMetaType::Double:
    case QMetaType::Float:
      return sqlite3_bind_double(s, at, v.toDouble());
    case QMetaType::QByteArray: {
      const QByteArray* b = static_cast<const QByteArray*>(v.constData());
      return sqlite3_bind_blob64(s, at, b->constData(), static_cast<sqlite3_uint64>(b->size()), SQLITE_STATIC);
    }
    case QMetaType::QString: {
      // The caller keeps the values alive until the statement is reset, so SQLite need not copy them.
      const QString* t = static_cast<const QString*>(v.constData());
      // The length is given in bytes, two for each UTF-16 unit: "abc" passes 6.
      return sqlite3_bind_text16(s, at, t->utf16(), static_cast<int>(t->size() * 2), SQLITE_STATIC);
    }
    default: {
      // This text dies when the function returns, so SQLITE_TRANSIENT makes SQLite take its own
      // copy.
      const QByteArray text = v.toString().toUtf8();
      return sqlite3_bind_text64(s, at, text.constData(), static_cast<sqlite3_uint64>(text.size()),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

std::vector<std::string> columnNames(sqlite3_stmt* s) {
  std::vector<std::string> out;
  const int n = sqlite3_column_count(s);
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // SQLite can return null here when memory runs out; an empty name keeps the later columns at
    // their positions.
    const char* name = sqlite3_column_name(s, i);
    out.emplace_back(name ? name : "");
  }
  return out;
}

// Statements of texts made from outside values (raw updates, filters) could grow the cache without end.
constexpr std::size_t kMaxKeptStatements = 256;

// A delete in `from` is announced as a delete in `to` as well.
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

// A delete of profiles comes back as three deletes: profiles, profile_rule_mapping and
// proxy_groups. Inserts and updates come back as they were, less repeats.
TableUpdates propagateUpdates(TableUpdates updates) {
  auto has = [&](const TableUpdate& u) { return std::find(updates.begin(), updates.end(), u) != updates.end(); };
  TableUpdates unique;
  for (auto& u : updates)
    if (std::find(unique.begin(), unique.end(), u) == unique.end()) unique.push_back(u);
  updates = std::move(unique);
  // Passes repeat until one adds nothing. The `has` check guarantees that end, even if the rules
  // came to form a cycle.
  for (bool grew = true; grew;) {
    grew = false;
    for (std::size_t i = 0; i < updates.size(); ++i) {
      // A copy, because the push_back below may move the vector's elements and leave a reference
      // dangling.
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

// Compares table names only, whatever the kind of change.
bool touchesAny(const TableUpdates& updates, const std::vector<std::string>& tables) {
  for (const auto& u : updates)
    if (std::find(tables.begin(), tables.end(), u.table) != tables.end()) return true;
  return false;
}

int Row::columnCount() const { return sqlite3_column_count(s_); }

bool Row::isNull(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }

// The type is asked before the value is read, since SQLite's column readers may convert the value
// and make a later type answer meaningless. NULL leaves the result in its default state.
StoredValue Row::stored(int i) const {
  StoredValue v;
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER:
      v.kind = StoredValue::Kind::integer;
      v.integer = sqlite3_column_int64(s_, i);
      break;
    case SQLITE_FLOAT:
      v.kind = StoredValue::Kind::real;
      v.real = sqlite3_column_double(s_, i);
      break;
    case SQLITE_TEXT: {
      v.kind = StoredValue::Kind::text;
      // The text is fetched before its length: this call settles the UTF-8 form, and
      // sqlite3_column_bytes then counts the bytes of that form.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
      v.bytes = std::string_view(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
      break;
    }
    case SQLITE_BLOB: {
      v.kind = StoredValue::Kind::blob;
      // SQLite returns a null pointer for a blob of length zero, which becomes an empty view.
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(s_, i));
      v.bytes = std::string_view(blob ? blob : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
      break;
    }
    default:
      break;
  }
  return v;
}

void Session::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

// The handle is looked up once, here, so the connection has to be open already; opening it later
// does not give this session a handle.
Session::Session(QSqlDatabase& connection) : db_(connection), raw_(driverHandle(connection)) {}

Session::~Session() { clearStatements(); }

void Session::clearStatements() { statements_.clear(); }

// SQLite keeps only the message of the latest call on the connection, so this must be called
// before finish or any other statement.
DbError Session::lastError(std::string_view purpose) const {
  return withPurpose(purpose, raw_ ? sqlite3_errmsg(raw_) : "the connection is not open");
}

DbResult<sqlite3_stmt*> Session::bindStatement(const QString& sql, const QVariantList& values,
                                               std::string_view purpose) {
  if (!raw_) return std::unexpected(lastError(purpose));
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    // Emptying the cache finalizes every kept statement, so pointers handed out earlier are no
    // longer valid after this.
    if (statements_.size() >= kMaxKeptStatements) statements_.clear();
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt* made = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v3(raw_, text.constData(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &made,
                           &tail) != SQLITE_OK)
      return std::unexpected(lastError(purpose));
    // An empty text, or one with only a comment, prepares without error but yields no statement.
    std::unique_ptr<sqlite3_stmt, Finalize> kept(made);
    if (!kept) return std::unexpected(withPurpose(purpose, "no statement in the text"));
    // SQLite compiles only the first statement and would silently ignore the rest. "SELECT 1; "
    // passes, while "SELECT 1; SELECT 2" is refused. The text enters the cache only after this
    // check.
    for (; tail && *tail; ++tail)
      if (!QChar::isSpace(static_cast<uchar>(*tail)) && *tail != ';')
        return std::unexpected(withPurpose(purpose, "more than one statement in the text"));
    it = statements_.emplace(sql, std::move(kept)).first;
  }
  sqlite3_stmt* s = it->second.get();
  // SQLite treats an unbound parameter as NULL and runs anyway, so a wrong number of values is
  // refused before any is bound.
  const int wanted = sqlite3_bind_parameter_count(s);
  if (values.size() != wanted)
    return std::unexpected(withPurpose(purpose, "the statement takes " + std::to_string(wanted) + " values, " +
                                                    std::to_string(values.size()) + " given"));
  for (qsizetype i = 0; i < values.size(); ++i) {
    if (bindValue(s, static_cast<int>(i + 1), values[i]) != SQLITE_OK) {
      DbError e = lastError(purpose);
      finish(s);
      return std::unexpected(std::move(e));
    }
  }
  return s;
}

// Must follow every successful bindStatement, on error paths too: SQLite refuses new values for a
// statement that has been stepped and not reset, and an unfinished read keeps its lock.
void Session::finish(sqlite3_stmt* s) {
  sqlite3_reset(s);
  // The bound texts belong to the caller's values, which go away now.
  sqlite3_clear_bindings(s);
}

DbResult<ExecResult> Session::execute(const QString& sql, const QVariantList& values, std::string_view purpose) {
  auto bound = bindStatement(sql, values, purpose);
  if (!bound) return std::unexpected(bound.error());
  sqlite3_stmt* s = *bound;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    DbError e = lastError(purpose);
    finish(s);
    return std::unexpected(std::move(e));
  }
  ExecResult r;
  // Both numbers belong to the connection, not to this statement. After a BEGIN, for example, they
  // still describe an earlier write, and an upsert that ends as an update leaves the last insert
  // id unchanged.
  r.rowsAffected = sqlite3_changes(raw_);
  r.lastInsertId = sqlite3_last_insert_rowid(raw_);
  finish(s);
  return r;
}

DbResult<void> Session::forEachRow(const QString& sql, const QVariantList& values, std::string_view purpose,
                                   const std::function<void(const std::vector<std::string>& fields)>& onFields,
                                   const std::function<DbResult<void>(const Row& row)>& onRow) {
  auto bound = bindStatement(sql, values, purpose);
  if (!bound) return std::unexpected(bound.error());
  sqlite3_stmt* s = *bound;
  // Called before the first step, so the names arrive even when the result has no rows.
  if (onFields) onFields(columnNames(s));
  const Row row(s);
  DbResult<void> out;
  int rc = SQLITE_DONE;
  while (out && (rc = sqlite3_step(s)) == SQLITE_ROW) out = onRow(row);
  // When `onRow` failed, `out` already holds its error and the loop stopped without another step;
  // only a failed step is reported here.
  if (out && rc != SQLITE_DONE) out = std::unexpected(lastError(purpose));
  finish(s);
  return out;
}

DbResult<std::vector<QSqlRecord>> Session::select(const QString& sql, const QVariantList& values,
                                                  std::string_view purpose) {
  std::vector<QSqlRecord> rows;
  QSqlRecord fields;
  auto read = forEachRow(
      sql, values, purpose,
      [&](const std::vector<std::string>& names) {
        // This record of names is built once and copied for each row. Values are set by index, so
        // two columns of the same name both keep theirs.
        for (const auto& n : names) fields.append(QSqlField(QString::fromStdString(n)));
      },
      [&](const Row& row) -> DbResult<void> {
        QSqlRecord r = fields;
        for (int i = 0; i < r.count(); ++i) r.setValue(i, row.value(i));
        rows.push_back(std::move(r));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return rows;
}

DbResult<std::optional<std::int64_t>> Session::selectInt(const QString& sql, const QVariantList& values,
                                                         std::string_view purpose) {
  std::optional<std::int64_t> first;
  bool seen = false;
  auto read = forEachRow(sql, values, purpose, {}, [&](const Row& row) -> DbResult<void> {
    // Later rows are stepped over, because forEachRow can be stopped early only by an error.
    if (seen) return {};
    seen = true;
    const QVariant v = row.value(0);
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
    // A missing, null, zero or negative id counts as none. The new id goes into a copy, leaving
    // the caller's values unchanged.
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
    // Drops the last semicolon: failures a and b read "refused: a; b".
    text.pop_back();
    return std::unexpected(DbError{std::move(text)});
  }
  // Values a and b are bound as a, b, a, b: the first pair for VALUES, the second for DO UPDATE
  // SET. No values give no binds, which suits DEFAULT VALUES.
  QVariantList binds;
  binds.reserve(static_cast<qsizetype>(2 * values.size()));
  for (const auto& [name, v] : values) binds << v;
  // The update step uses the companion's own values, bound a second time.
  for (const auto& [name, v] : values) binds << v;
  const QString& sql = upsertSql(table.def(), values);
  auto r = execute(sql, binds, purpose);
  if (!r) return std::unexpected(r.error());
  // Marked as an insert even when an existing row was updated, since the statement does not tell
  // which happened.
  markChanged(table.actualName(), UpdateKind::insert);
  return r->lastInsertId;
}

DbResult<std::int64_t> Session::deleteWhere(const TableDescriptor& table, const Filter& filter) {
  const std::string purpose = "delete from " + std::string(table.actualName());
  // An empty filter means no WHERE, so the whole table is emptied.
  const QString where = filter.sql.isEmpty() ? QString() : QStringLiteral(" WHERE ") + filter.sql;
  if (table.actualName() != kProfilesTable) {
    auto r = execute("DELETE FROM " + quoted(table.actualName()) + where, filter.values, purpose);
    if (!r) return std::unexpected(r.error());
    markChanged(table.actualName(), UpdateKind::delete_);
    return r->rowsAffected;
  }
  // A profile takes its links and proxy groups with it; SQLite may give its id to the next profile.
  return inTransaction([&]() -> DbResult<std::int64_t> {
    // The dependents find their profiles through this subselect, so they must go before the
    // profiles do. It repeats the filter, which is why each of the three statements binds the
    // filter's values anew.
    const QString chosen = "SELECT id FROM " + quoted(kProfilesTable) + where;
    for (std::string_view dependent : {kProfileRuleMappingTable, kProxyGroupsTable}) {
      auto r = execute("DELETE FROM " + quoted(dependent) + " WHERE profile_id IN (" + chosen + ")", filter.values,
                       purpose);
      if (!r) return std::unexpected(r.error());
    }
    auto r = execute("DELETE FROM " + quoted(kProfilesTable) + where, filter.values, purpose);
    if (!r) return std::unexpected(r.error());
    markChanged(kProfilesTable, UpdateKind::delete_);
    // Counts the profiles alone, not the links and groups deleted with them.
    return r->rowsAffected;
  });
}

const QString& Session::upsertSql(const TableDef& def, const ColumnValues& values) {
  UpsertKey key{&def, 0};
  for (const auto& [name, v] : values) {
    const ColumnDef* c = def.column(name);
    // Columns 0 and 2 give the key 1 + 4 = 5; a name the table does not define takes the bit after
    // its last column. The key holds no order, so the same set of columns must always be given in
    // the same order, or the binds would not match the kept text.
    key.columns |= std::uint64_t{1} << (c ? static_cast<std::size_t>(c - def.columns.data()) : def.columns.size());
  }
  auto it = upserts_.find(key);
  if (it != upserts_.end()) return it->second;
  QString sql = "INSERT INTO " + quoted(def.name);
  // SQL has no empty column list, so a row without values needs this form.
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
  // The returned reference survives later additions, because unordered_map does not move its
  // elements when it grows.
  return upserts_.emplace(key, std::move(sql)).first->second;
}

// New changes go only at the end and repeats are skipped. inTransaction relies on this: cutting
// the list back to its earlier length forgets exactly what the failed work added.
void Session::markChanged(std::string_view table, UpdateKind kind) {
  TableUpdate u{std::string(table), kind};
  if (std::find(updates_.begin(), updates_.end(), u) == updates_.end()) updates_.push_back(std::move(u));
}

// The outermost level is a real transaction, inner ones are savepoints: depth 0 runs BEGIN, depth
// 1 runs SAVEPOINT tv_sp_1.
DbResult<void> Session::begin() {
  QString sql = depth_ == 0 ? QStringLiteral("BEGIN") : QStringLiteral("SAVEPOINT tv_sp_%1").arg(depth_);
  auto r = execute(sql, {}, "begin transaction");
  if (!r) return std::unexpected(r.error());
  ++depth_;
  return {};
}

DbResult<void> Session::commit() {
  // Undoes the numbering of begin: depth 2 releases tv_sp_1. A failure leaves depth_ as it was, so
  // that the rollback that follows still addresses this level.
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
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so it must be released as
    // well.
    const QString name = QStringLiteral("tv_sp_%1").arg(depth_ - 1);
    (void)execute("ROLLBACK TO " + name, {}, "roll back");
    (void)execute("RELEASE " + name, {}, "roll back");
  }
  // The level ends whatever the statements returned; SQLite may have rolled the transaction back
  // by itself after a serious error, and ROLLBACK then fails with nothing left to undo.
  --depth_;
}

void Batch::deleteWhere(const TableDescriptor& table, Filter filter) {
  // The step owns copies of the descriptor and the filter, because it runs after this call has
  // returned.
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
    // Reached only when the statement succeeded; with no tables given, the write is not announced.
    for (const auto& u : changed) s.markChanged(u.table, u.kind);
    return {};
  });
}

// Opens no transaction itself and leaves the steps in the batch.
DbResult<void> Batch::run(Session& s) const {
  for (const auto& step : steps_)
    if (auto r = step(s); !r) return r;
  return {};
}

}  // namespace tarvolen::database
