// The application database "database.sqlite" in the home directory. One worker thread owns the only connection
// and runs every statement in turn; callers on the UI thread await the results. The file is opened on the first
// statement (created, or upgraded from an older version), and writes announce the tables they changed, so that
// watched queries run again and deliver their new results on the UI thread.
//
// g++ 12 refuses QStringLiteral directly inside a coroutine body ("array used as initializer"): build such texts
// before the co_await, in a plain function or lambda, or with QString::fromLatin1.
#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/database/db_error.h"
#include "app/database/schema.h"
#include "app/database/session.h"

namespace tarvolen::database {

class AppDatabase;
class ProfilesDao;
class ScriptsDao;
class RulesDao;
class ProxyGroupsDao;
class IconRecordsDao;

namespace detail {
struct DatabaseCore;
struct WatchState;

// Work handed to the worker: runs there with the open session, or with the error of a database that could not be
// opened or is closed (session null then). What it marks on the session is announced after it.
using WorkerJob = std::function<void(Session* session, const DbError* failure)>;
// A watched query's run on the worker, its result type-erased; it holds the query's runner and nothing else.
using WatchRun = std::function<std::shared_ptr<const void>(Session* session, const DbError* failure)>;
// Hands a run's result to the watch's callback, on the UI thread.
using WatchDeliver = std::function<void(const std::shared_ptr<const void>& result)>;

// Suspends the awaiting coroutine until the job has run on the worker, and resumes it on the UI thread.
class JobAwaiter {
 public:
  JobAwaiter(std::shared_ptr<DatabaseCore> core, WorkerJob job) : core_(std::move(core)), job_(std::move(job)) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> handle);
  void await_resume() const noexcept {}

 private:
  std::shared_ptr<DatabaseCore> core_;
  WorkerJob job_;
};
}  // namespace detail

// A watched query's subscription. Destroying the handle or calling cancel() ends it; closing the database ends
// every watch (its end callback runs then).
class [[nodiscard]] Watch {
 public:
  Watch() = default;
  explicit Watch(std::shared_ptr<detail::WatchState> state) : state_(std::move(state)) {}
  Watch(Watch&&) noexcept = default;
  Watch& operator=(Watch&& other) noexcept;
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() { cancel(); }

  void cancel();
  bool isActive() const;

 private:
  std::shared_ptr<detail::WatchState> state_;
};

// A query that runs once (get) or is watched: the current result at once, then again after every announced change
// of one of the tables it reads.
template <class T>
class Query {
 public:
  using Run = std::function<DbResult<T>(Session&)>;

  Query(AppDatabase& db, std::vector<std::string> tables, Run run)
      : db_(&db), tables_(std::move(tables)), run_(std::move(run)) {}

  QCoro::Task<DbResult<T>> get() const;
  // `onResult` runs on the UI thread with each result (errors included); `onEnd` when the watch ends by closing.
  Watch watch(std::function<void(const DbResult<T>&)> onResult, std::function<void()> onEnd = {}) const;

  const std::vector<std::string>& tables() const { return tables_; }
  const Run& runner() const { return run_; }

 private:
  AppDatabase* db_;
  std::vector<std::string> tables_;
  Run run_;
};

class AppDatabase {
 public:
  struct Options {
    // Tests: called on the worker before each step of creating a new file (the entity's name, then
    // "user_version"); an error stops the creation there, as a crash would.
    std::function<std::optional<DbError>(std::string_view step)> beforeCreateStep;
  };

  // The process-wide database in the application's home directory; created on first use, without touching the file.
  static AppDatabase& instance();

  // A database in `homeDir` (tests and tools). Nothing happens to the file before the first statement. Must be
  // created on the thread whose event loop receives the results (the UI thread).
  explicit AppDatabase(QString homeDir, Options options = {});
  ~AppDatabase();
  AppDatabase(const AppDatabase&) = delete;
  AppDatabase& operator=(const AppDatabase&) = delete;

  // The home directory joined with "database.sqlite".
  QCoro::Task<QString> getDatabasePath() const;
  QString databasePath() const;

  // Runs `work` on the worker (after the opening) and returns its result on the UI thread. The changes that
  // `work` marked on the session are announced when it succeeds.
  template <class T>
  QCoro::Task<DbResult<T>> run(std::function<DbResult<T>(Session&)> work);
  // As run, inside one transaction: a failure rolls back everything `work` did and announces nothing.
  template <class T>
  QCoro::Task<DbResult<T>> transaction(std::function<DbResult<T>(Session&)> work);
  // Runs the batch's statements in order in one transaction; its changes are announced once, after the commit.
  QCoro::Task<DbResult<void>> commit(Batch batch);

  // Generic row helpers.
  // Upsert of the companion's present columns; the row id SQLite reports.
  template <class R, class C>
  QCoro::Task<DbResult<std::int64_t>> insertRow(const Table<R, C>& table, C companion);
  // DELETE FROM table WHERE filter; the number of deleted rows.
  QCoro::Task<DbResult<std::int64_t>> deleteRowsWhere(const TableDescriptor& table, Filter filter);
  // A raw UPDATE with the values bound in order; the number of changed rows. Announces nothing.
  QCoro::Task<DbResult<std::int64_t>> executeCustomUpdate(QString sql, QVariantList values);

  // Ends every watch, then closes the connection and the worker. Every later statement fails.
  QCoro::Task<void> closeDatabase();

  // The version of the SQLite library under the connection ("3.40.1"), as the connection reports it; empty before
  // the opening.
  std::string sqliteVersion() const;

  // The tables.
  const ProfilesTable& profiles() const { return tables::profiles(); }
  const ScriptsTable& scripts() const { return tables::scripts(); }
  const RulesTable& rules() const { return tables::rules(); }
  const ProfileRuleLinksTable& profileRuleMapping() const { return tables::profileRuleMapping(); }
  const ProxyGroupsTable& proxyGroups() const { return tables::proxyGroups(); }
  const IconRecordsTable& iconRecords() const { return tables::iconRecords(); }

  // The data-access objects, each made on first use.
  ProfilesDao& profilesDao();
  ScriptsDao& scriptsDao();
  RulesDao& rulesDao();
  ProxyGroupsDao& proxyGroupsDao();
  IconRecordsDao& iconRecordsDao();
  // Any other data-access object constructible from AppDatabase&, made on first use and kept with the database.
  template <class Dao>
  Dao& dao();

  // The plumbing of run() and Query::watch(): hands a job to the worker; starts a watch whose runs go through the
  // worker and whose deliveries run on the UI thread. Watches are started, cancelled and ended on the UI thread,
  // which alone holds `deliver` and `onEnd`.
  detail::JobAwaiter submit(detail::WorkerJob job);
  Watch startWatch(std::vector<std::string> tables, detail::WatchRun run, detail::WatchDeliver deliver,
                   std::function<void()> onEnd);

 private:
  std::shared_ptr<detail::DatabaseCore> core_;
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> daos_;
};

// ---------------------------------------------------------------------------------------------------------------

template <class T>
QCoro::Task<DbResult<T>> AppDatabase::run(std::function<DbResult<T>(Session&)> work) {
  // The result is built in place on the worker. Assigning it into a std::optional instead copied the error text
  // shallowly with g++ 12 (the temporary's destructor then freed the text the caller went on to read).
  auto out = std::make_shared<std::unique_ptr<DbResult<T>>>();
  auto job = [work = std::move(work), out](Session* s, const DbError* failure) {
    if (failure)
      out->reset(new DbResult<T>(std::unexpected(*failure)));
    else
      out->reset(new DbResult<T>(work(*s)));
  };
  auto awaiter = submit(std::move(job));
  co_await awaiter;
  co_return std::move(**out);
}

template <class T>
QCoro::Task<DbResult<T>> AppDatabase::transaction(std::function<DbResult<T>(Session&)> work) {
  std::function<DbResult<T>(Session&)> wrapped = [work = std::move(work)](Session& s) {
    return s.inTransaction([&] { return work(s); });
  };
  auto pending = run<T>(std::move(wrapped));
  co_return co_await std::move(pending);
}

template <class R, class C>
QCoro::Task<DbResult<std::int64_t>> AppDatabase::insertRow(const Table<R, C>& table, C companion) {
  std::function<DbResult<std::int64_t>(Session&)> work = [table, c = std::move(companion)](Session& s) {
    return s.upsert(table, c);
  };
  auto pending = run<std::int64_t>(std::move(work));
  co_return co_await std::move(pending);
}

template <class Dao>
Dao& AppDatabase::dao() {
  for (auto& [type, ptr] : daos_)
    if (type == std::type_index(typeid(Dao))) return *static_cast<Dao*>(ptr.get());
  auto made = std::make_shared<Dao>(*this);
  Dao& ref = *made;
  daos_.emplace_back(std::type_index(typeid(Dao)), std::move(made));
  return ref;
}

template <class T>
QCoro::Task<DbResult<T>> Query<T>::get() const {
  auto pending = db_->run<T>(run_);
  co_return co_await std::move(pending);
}

template <class T>
Watch Query<T>::watch(std::function<void(const DbResult<T>&)> onResult, std::function<void()> onEnd) const {
  // The worker gets the query's runner alone; the callbacks stay with the watch on the UI thread, so that they are
  // destroyed there whatever the worker is doing when the watch ends.
  detail::WatchRun run = [run = run_](Session* s, const DbError* failure) -> std::shared_ptr<const void> {
    return std::shared_ptr<const DbResult<T>>(failure ? new DbResult<T>(std::unexpected(*failure))
                                                      : new DbResult<T>(run(*s)));
  };
  detail::WatchDeliver deliver = [onResult = std::move(onResult)](const std::shared_ptr<const void>& result) {
    onResult(*static_cast<const DbResult<T>*>(result.get()));
  };
  return db_->startWatch(tables_, std::move(run), std::move(deliver), std::move(onEnd));
}

}  // namespace tarvolen::database
