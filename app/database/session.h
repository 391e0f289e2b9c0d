// The statements of the database worker: a Session wraps the worker's one connection and runs SQL with bound
// values, typed selects and upserts, transactions (savepoints when nested), and collects the tables each write
// changed so that the database can announce them once the work is done. Sessions live only on the worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QSqlDatabase>
#include <QSqlRecord>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include "app/database/db_error.h"
#include "app/database/schema.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvolen::database {

// The kind of an announced change; `any` matches every propagation rule.
enum class UpdateKind { insert, update, delete_, any };

struct TableUpdate {
  std::string table;
  UpdateKind kind = UpdateKind::any;
  friend bool operator==(const TableUpdate&, const TableUpdate&) = default;
};
using TableUpdates = std::vector<TableUpdate>;

// The set closed under the delete rules: a delete of profiles counts as a delete of profile_rule_mapping and of
// proxy_groups, a delete of rules as a delete of profile_rule_mapping. Repeats are dropped.
TableUpdates propagateUpdates(TableUpdates updates);
// Whether the announcement touches one of `tables`.
bool touchesAny(const TableUpdates& updates, const std::vector<std::string>& tables);

// A WHERE clause of the application's own text with its values bound in order ("profile_id = ? AND name = ?").
struct Filter {
  QString sql;
  QVariantList values;
};

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;  // 0 when SQLite reports none
};

// The current row of a running select, read by index. Texts stay valid until the row moves on.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : s_(statement) {}
  int columnCount() const;
  bool isNull(int i) const;
  // The stored value as SQLite holds it: integer, real, text (UTF-8), blob or none.
  StoredValue stored(int i) const;
  QVariant value(int i) const { return stored(i).toVariant(); }

 private:
  sqlite3_stmt* s_;
};

// Statements are prepared once per connection and kept (by their text) for the next run with other values. They
// run on the connection's own sqlite3 handle, below Qt's driver (which links the same system library): the
// driver's per-value conversions cost more than the statements themselves.
class Session {
 public:
  explicit Session(QSqlDatabase& connection);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  QSqlDatabase& connection() { return db_; }
  // False when the connection did not open or its driver does not run on this program's SQLite library; every
  // statement then fails.
  bool hasHandle() const { return raw_ != nullptr; }
  // Drops the prepared statements; the connection must not close while they are kept.
  void clearStatements();

  // One statement; the values are bound in order. `purpose` goes in front of an error text.
  DbResult<ExecResult> execute(const QString& sql, const QVariantList& values = {}, std::string_view purpose = {});
  // Runs a select: `onFields` once with the result's column names (to find columns by name once), then `onRow`
  // for each row, whose values it reads by index. An error of `onRow` ends the read with that error.
  DbResult<void> forEachRow(const QString& sql, const QVariantList& values, std::string_view purpose,
                            const std::function<void(const std::vector<std::string>& fields)>& onFields,
                            const std::function<DbResult<void>(const Row& row)>& onRow);
  // Every row of a select, read in full.
  DbResult<std::vector<QSqlRecord>> select(const QString& sql, const QVariantList& values = {},
                                           std::string_view purpose = {});
  // The first column of the first row as an integer; none for no row or NULL.
  DbResult<std::optional<std::int64_t>> selectInt(const QString& sql, const QVariantList& values = {},
                                                  std::string_view purpose = {});
  // Rows mapped through the table's row mapping; one row that fails to map fails the whole read.
  template <class R, class C>
  DbResult<std::vector<R>> selectRows(const Table<R, C>& table, const QString& sql, const QVariantList& values = {},
                                      std::string_view prefix = {});

  // Insert of the present columns that updates those columns of the row with the same primary key instead.
  // Refused before any SQL when validation fails. Returns the row id SQLite reports; marks the table inserted.
  // A proxy group without an id of its own (none, or the placeholder -1 of a group not stored yet) is given a fresh
  // id of the shared id generator first, so that two new groups never share a row.
  DbResult<std::int64_t> upsert(const TableDescriptor& table, const ColumnValues& values);
  template <class R, class C>
  DbResult<std::int64_t> upsert(const Table<R, C>& table, const C& companion);
  template <class R, class C>
  DbResult<std::int64_t> upsertRow(const Table<R, C>& table, const R& row);
  // DELETE FROM table WHERE filter; returns the number of deleted rows and marks the table deleted. Deleting
  // profiles also deletes their links and proxy groups, in the same transaction, so that a later profile given the
  // same id starts without them.
  DbResult<std::int64_t> deleteWhere(const TableDescriptor& table, const Filter& filter);

  // Runs `work` inside a transaction (a savepoint when one is open): committed when it succeeds, rolled back with
  // the changes it marked forgotten when it fails.
  template <class F>
  auto inTransaction(F&& work) -> decltype(work());

  // Remembers a change for the announcement after the work.
  void markChanged(std::string_view table, UpdateKind kind);
  const TableUpdates& updates() const { return updates_; }
  TableUpdates takeUpdates() { return std::exchange(updates_, {}); }

 private:
  DbResult<void> begin();
  DbResult<void> commit();
  void rollback();
  // The kept statement of `sql` (prepared on first use) with `values` bound in order, not yet stepped. The caller
  // steps it and then calls finish() on it.
  DbResult<sqlite3_stmt*> bindStatement(const QString& sql, const QVariantList& values, std::string_view purpose);
  void finish(sqlite3_stmt* statement);
  DbError lastError(std::string_view purpose) const;
  // The upsert text for the table and the set of columns given (bit i: column i; the last bit: rowid).
  const QString& upsertSql(const TableDef& def, const ColumnValues& values);

  struct UpsertKey {
    const TableDef* def;
    std::uint64_t columns;
    friend bool operator==(const UpsertKey&, const UpsertKey&) = default;
  };
  struct UpsertKeyHash {
    std::size_t operator()(const UpsertKey& k) const {
      return std::hash<const void*>{}(k.def) ^ std::hash<std::uint64_t>{}(k.columns);
    }
  };

  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };

  QSqlDatabase& db_;
  sqlite3* raw_ = nullptr;  // the driver's handle; none when the connection did not open
  TableUpdates updates_;
  int depth_ = 0;
  std::unordered_map<QString, std::unique_ptr<sqlite3_stmt, Finalize>> statements_;
  std::unordered_map<UpsertKey, QString, UpsertKeyHash> upserts_;
};

// Statements collected now and run later in order inside one transaction (AppDatabase::commit). The changed
// tables are announced once, after the commit; a failing statement rolls all of them back.
class Batch {
 public:
  using Step = std::function<DbResult<void>(Session&)>;

  void add(Step step) { steps_.push_back(std::move(step)); }
  template <class R, class C>
  void upsert(const Table<R, C>& table, C companion) {
    add([table, c = std::move(companion)](Session& s) -> DbResult<void> {
      auto r = s.upsert(table, c);
      if (!r) return std::unexpected(r.error());
      return {};
    });
  }
  void deleteWhere(const TableDescriptor& table, Filter filter);
  // A plain statement; `changed` are the tables it announces.
  void execute(QString sql, QVariantList values, TableUpdates changed = {});

  bool isEmpty() const { return steps_.empty(); }
  std::size_t size() const { return steps_.size(); }
  // Runs every step in order; stops at the first failure (the caller's transaction rolls back).
  DbResult<void> run(Session& s) const;

 private:
  std::vector<Step> steps_;
};

// Adds one upsert per row and one DELETE FROM table WHERE filter: the delete first when `deleteFirst` is set,
// last otherwise.
template <class R, class C>
void syncTableRows(Batch& batch, const Table<R, C>& table, std::vector<C> rows, Filter filter,
                   bool deleteFirst = false) {
  if (deleteFirst) batch.deleteWhere(table, filter);
  for (auto& row : rows) batch.upsert(table, std::move(row));
  if (!deleteFirst) batch.deleteWhere(table, std::move(filter));
}

// ---------------------------------------------------------------------------------------------------------------

template <class R, class C>
DbResult<std::vector<R>> Session::selectRows(const Table<R, C>& table, const QString& sql, const QVariantList& values,
                                             std::string_view prefix) {
  std::vector<R> out;
  std::vector<int> positions;
  auto read = forEachRow(
      sql, values, table.actualName(),
      [&](const std::vector<std::string>& fields) { positions = table.columnPositions(fields, prefix); },
      [&](const Row& row) -> DbResult<void> {
        auto r = table.mapRowAt([&](int i) { return row.stored(i); }, positions);
        if (!r) return std::unexpected(r.error());
        out.push_back(std::move(*r));
        return {};
      });
  if (!read) return std::unexpected(read.error());
  return out;
}

template <class R, class C>
DbResult<std::int64_t> Session::upsert(const Table<R, C>& table, const C& companion) {
  return upsert(static_cast<const TableDescriptor&>(table), companionValues(table.def(), companion));
}

template <class R, class C>
DbResult<std::int64_t> Session::upsertRow(const Table<R, C>& table, const R& row) {
  return upsert(static_cast<const TableDescriptor&>(table), rowValues(table.def(), row));
}

template <class F>
auto Session::inTransaction(F&& work) -> decltype(work()) {
  if (auto b = begin(); !b) return std::unexpected(b.error());
  const std::size_t marked = updates_.size();
  auto result = work();
  if (!result) {
    rollback();
    updates_.resize(marked);
    return result;
  }
  if (auto c = commit(); !c) {
    rollback();
    updates_.resize(marked);
    return std::unexpected(c.error());
  }
  return result;
}

}  // namespace tarvolen::database
