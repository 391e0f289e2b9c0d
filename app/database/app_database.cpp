#include "app/database/app_database.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QThread>

#include "app/database/icon_records_dao.h"
#include "app/database/profiles_dao.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/schema_upgrade.h"
#include "app/database/scripts_dao.h"
#include "app/database/sqlite_version.h"
#include "app/state/utils/app_paths.h"

namespace tarvolen::database {
namespace detail {

// Lives on the UI thread only: the worker's jobs carry the watch's id and its runner, never this state, so the
// callbacks in it are released where they were registered.
struct WatchState {
  std::weak_ptr<DatabaseCore> core;
  std::uint64_t id = 0;
  std::vector<std::string> tables;
  std::shared_ptr<const WatchRun> run;
  // Shared with the worker's jobs: a run of a watch that has ended is skipped.
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  WatchDeliver deliver;
  std::function<void()> onEnd;
  bool active = true;
  bool running = false;  // a run is on its way through the worker
  bool dirty = false;    // an announcement came while it ran
};

struct DatabaseCore {
  struct Entry {
    WorkerJob job;
    bool terminal = false;  // closes the connection once everything before it has run
  };

  std::function<QString()> homeDir;
  AppDatabase::Options options;
  QObject* ui = nullptr;  // lives on the UI thread; results are posted to it

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Entry> queue;
  std::thread worker;
  bool started = false;
  bool closed = false;
  std::string library;

  // UI thread only.
  std::vector<std::shared_ptr<WatchState>> watches;
  std::uint64_t lastWatchId = 0;

  std::shared_ptr<WatchState> findWatch(std::uint64_t id) const {
    for (const auto& w : watches)
      if (w->id == id) return w;
    return nullptr;
  }

  QString databasePath() const { return QDir(homeDir()).filePath(QStringLiteral("database.sqlite")); }

  // The posting thread keeps a reference to the queued call until invokeMethod returns, which may be after the UI
  // thread ran it: the call moves its function out and drops it when done, so what it captured ends on the UI thread.
  void postToUi(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        ui,
        [fn = std::move(fn)]() mutable {
          auto call = std::move(fn);
          call();
        },
        Qt::QueuedConnection);
  }

  // Hands the job to the worker, starting it (and so the opening) on the first statement. A closed database
  // runs the job at once with the closed error.
  void post(WorkerJob job) {
    std::unique_lock lock(mutex);
    if (closed) {
      lock.unlock();
      const DbError error{"the database is closed"};
      job(nullptr, &error);
      return;
    }
    if (!started) {
      started = true;
      worker = std::thread([this, path = databasePath()] { workerMain(path); });
    }
    queue.push_back({std::move(job), false});
    lock.unlock();
    wake.notify_one();
  }

  // Runs on the worker: opens, then executes the queue in order until the terminal entry.
  void workerMain(QString path) {
    const QString connectionName =
        QStringLiteral("tarvolen-db-%1").arg(reinterpret_cast<quintptr>(this), 0, 16);
    std::optional<DbError> failure;
    {
      QSqlDatabase db;
      failure = open(db, connectionName, path);
      Session session(db);
      for (;;) {
        Entry entry;
        {
          std::unique_lock lock(mutex);
          wake.wait(lock, [&] { return !queue.empty(); });
          entry = std::move(queue.front());
          queue.pop_front();
        }
        if (entry.terminal) {
          session.clearStatements();
          if (db.isOpen()) db.close();
          entry.job(nullptr, nullptr);
          break;
        }
        if (failure) {
          entry.job(nullptr, &*failure);
        } else {
          entry.job(&session, nullptr);
        }
      }
    }
    QSqlDatabase::removeDatabase(connectionName);
  }

  // The ten entities and the version in one transaction: a first start stopped at any point leaves a file that is
  // still version 0 and is finished by the next start. Such a file may hold indexes already (left by builds that
  // wrote the version on its own), and the index statements have no guard: each is dropped and made again.
  DbResult<void> createSchema(Session& s) {
    return s.inTransaction([&]() -> DbResult<void> {
      for (const auto& entity : schemaEntities()) {
        if (auto stop = injectedFailure(entity.name)) return std::unexpected(*stop);
        const std::string purpose = "create " + std::string(entity.name);
        if (entity.kind == SchemaEntity::Kind::index) {
          auto d = s.execute(QStringLiteral("DROP INDEX IF EXISTS \"%1\"").arg(QString::fromUtf8(entity.name)), {},
                             purpose);
          if (!d) return std::unexpected(d.error());
        }
        auto r = s.execute(QString::fromStdString(entity.statement), {}, purpose);
        if (!r) return std::unexpected(r.error());
      }
      if (auto stop = injectedFailure("user_version")) return std::unexpected(*stop);
      auto v = s.execute(QStringLiteral("PRAGMA user_version = %1;").arg(kSchemaVersion), {},
                         "store the schema version");
      if (!v) return std::unexpected(v.error());
      return {};
    });
  }

  std::optional<DbError> injectedFailure(std::string_view step) const {
    return options.beforeCreateStep ? options.beforeCreateStep(step) : std::nullopt;
  }

  std::optional<DbError> open(QSqlDatabase& db, const QString& connectionName, const QString& path) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE")))
      return DbError{"open database: the Qt SQLite driver is not available"};

    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) return DbError{"open database: cannot create the directory " + dir.toStdString()};
    db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connectionName);
    db.setDatabaseName(path);
    if (!db.open()) return DbError{"open database " + path.toStdString() + ": " + db.lastError().text().toStdString()};

    Session s(db);
    // The library the driver really runs on, before anything touches the schema.
    std::string sqlite;
    if (!s.hasHandle())
      return DbError{"open database: Qt's SQLite driver does not run on the system's SQLite library"};
    auto read = s.forEachRow(QStringLiteral("select sqlite_version()"), {}, "read the SQLite version", {},
                             [&](const Row& row) -> DbResult<void> {
                               sqlite = row.value(0).toString().toStdString();
                               return {};
                             });
    if (!read) return read.error();
    {
      std::lock_guard lock(mutex);
      library = sqlite;
    }
    if (auto ok = checkSqliteVersion(sqlite); !ok) return DbError{"open database: " + ok.error().message};
    auto stored = s.selectInt(QStringLiteral("PRAGMA user_version;"), {}, "read the schema version");
    if (!stored) return stored.error();
    const int version = static_cast<int>(stored->value_or(0));
    if (version == 0) {
      if (auto r = createSchema(s); !r) return r.error();
    } else if (version != kSchemaVersion) {
      auto r = upgradeSchema(db, version, kSchemaVersion);
      if (!r) return DbError{"upgrade the database from version " + std::to_string(version) + ": " + r.error().message};
      auto v = s.execute(QStringLiteral("PRAGMA user_version = %1;").arg(kSchemaVersion), {},
                         "store the schema version");
      if (!v) return v.error();
    }
    // Foreign keys stay off: the stored references are never enforced, and deleting a row deletes that row only.
    return std::nullopt;
  }

  void announce(const TableUpdates& raw) {
    const TableUpdates updates = propagateUpdates(raw);
    auto current = watches;  // a delivery may start or cancel watches
    for (const auto& w : current)
      if (w->active && touchesAny(updates, w->tables)) schedule(w);
  }

  void schedule(const std::shared_ptr<WatchState>& w) {
    if (w->running) {
      w->dirty = true;
      return;
    }
    w->running = true;
    post([this, id = w->id, run = w->run, live = w->live](Session* s, const DbError* failure) mutable {
      const bool ran = live->load();
      std::shared_ptr<const void> result;
      if (ran) result = (*run)(s, failure);
      // The runner goes back with the result: once the watch is cancelled this job may hold its last reference,
      // and what it captured is released on the UI thread, where it was made.
      postToUi([this, id, ran, run = std::move(run), result = std::move(result)] {
        if (!ran) return;
        // A watch cancelled meanwhile is gone from the list; its result is dropped here.
        const std::shared_ptr<WatchState> w = findWatch(id);
        if (!w || !w->active) return;
        w->running = false;
        w->deliver(result);
        if (w->active && w->dirty) {
          w->dirty = false;
          schedule(w);
        }
      });
    });
  }

  void endWatches() {
    auto ending = std::move(watches);
    watches.clear();
    for (const auto& w : ending) {
      if (!w->active) continue;
      w->active = false;
      w->live->store(false);
      if (w->onEnd) w->onEnd();
    }
  }

  // Stops taking statements, lets the queued ones run, closes the connection; `done` runs on the worker after.
  bool shutDown(std::function<void()> done) {
    std::unique_lock lock(mutex);
    if (closed) return false;
    closed = true;
    if (!started) return false;
    queue.push_back({[done = std::move(done)](Session*, const DbError*) {
                       if (done) done();
                     },
                     true});
    lock.unlock();
    wake.notify_one();
    return true;
  }

  void join() {
    if (worker.joinable()) worker.join();
  }
};

void JobAwaiter::await_suspend(std::coroutine_handle<> handle) {
  DatabaseCore* core = core_.get();
  core->post([core, job = std::move(job_), handle](Session* s, const DbError* failure) {
    job(s, failure);
    if (s) {
      // Announce before the caller resumes, so that watchers are already due when it goes on.
      auto updates = s->takeUpdates();
      if (!updates.empty()) core->postToUi([core, updates = std::move(updates)] { core->announce(updates); });
    }
    core->postToUi([handle] { handle.resume(); });
  });
}

}  // namespace detail

// -----------------------------------------------------------------------------------------------------------------

Watch& Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Watch::cancel() {
  if (!state_) return;
  state_->active = false;
  state_->live->store(false);
  if (auto core = state_->core.lock()) std::erase(core->watches, state_);
  state_.reset();
}

bool Watch::isActive() const { return state_ && state_->active; }

AppDatabase& AppDatabase::instance() {
  // Never destroyed: the worker and its connection live until the process ends.
  static AppDatabase* db = [] {
    auto* d = new AppDatabase(QString());
    d->core_->homeDir = [] { return state::AppPaths::instance().getHomeDirPath(); };
    return d;
  }();
  return *db;
}

AppDatabase::AppDatabase(QString homeDir, Options options) : core_(std::make_shared<detail::DatabaseCore>()) {
  core_->homeDir = [homeDir] { return homeDir; };
  core_->options = std::move(options);
  core_->ui = new QObject();
}

AppDatabase::~AppDatabase() {
  core_->endWatches();
  core_->shutDown({});
  core_->join();
  delete core_->ui;  // drops the results still queued for the UI thread
  core_->ui = nullptr;
}

QCoro::Task<QString> AppDatabase::getDatabasePath() const { co_return core_->databasePath(); }

QString AppDatabase::databasePath() const { return core_->databasePath(); }

detail::JobAwaiter AppDatabase::submit(detail::WorkerJob job) { return detail::JobAwaiter(core_, std::move(job)); }

Watch AppDatabase::startWatch(std::vector<std::string> tables, detail::WatchRun run, detail::WatchDeliver deliver,
                              std::function<void()> onEnd) {
  Q_ASSERT(QThread::currentThread() == core_->ui->thread());
  auto state = std::make_shared<detail::WatchState>();
  state->core = core_;
  state->id = ++core_->lastWatchId;
  state->tables = std::move(tables);
  state->run = std::make_shared<const detail::WatchRun>(std::move(run));
  state->deliver = std::move(deliver);
  state->onEnd = std::move(onEnd);
  bool closed;
  {
    std::lock_guard lock(core_->mutex);
    closed = core_->closed;
  }
  if (closed) {
    // A closed database has nothing to watch: the watch ends at once.
    state->active = false;
    if (state->onEnd) core_->postToUi(state->onEnd);
    return Watch(std::move(state));
  }
  core_->watches.push_back(state);
  core_->schedule(state);
  return Watch(std::move(state));
}

QCoro::Task<DbResult<void>> AppDatabase::commit(Batch batch) {
  std::function<DbResult<void>(Session&)> work = [batch = std::move(batch)](Session& s) { return batch.run(s); };
  auto pending = transaction<void>(std::move(work));
  co_return co_await std::move(pending);
}

QCoro::Task<DbResult<std::int64_t>> AppDatabase::deleteRowsWhere(const TableDescriptor& table, Filter filter) {
  std::function<DbResult<std::int64_t>(Session&)> work = [table, f = std::move(filter)](Session& s) {
    return s.deleteWhere(table, f);
  };
  auto pending = run<std::int64_t>(std::move(work));
  co_return co_await std::move(pending);
}

QCoro::Task<DbResult<std::int64_t>> AppDatabase::executeCustomUpdate(QString sql, QVariantList values) {
  std::function<DbResult<std::int64_t>(Session&)> work = [sql = std::move(sql),
                                                          values = std::move(values)](Session& s)
      -> DbResult<std::int64_t> {
    auto r = s.execute(sql, values, "custom update");
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
  };
  auto pending = run<std::int64_t>(std::move(work));
  co_return co_await std::move(pending);
}

namespace {
// Resumes the closing coroutine once the worker has closed the connection.
struct ShutdownAwaiter {
  detail::DatabaseCore* core;
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> handle) {
    return core->shutDown([core = core, handle] { core->postToUi([handle] { handle.resume(); }); });
  }
  void await_resume() const noexcept {}
};
}  // namespace

QCoro::Task<void> AppDatabase::closeDatabase() {
  auto keep = core_;
  keep->endWatches();
  ShutdownAwaiter closing{keep.get()};
  co_await closing;
  keep->join();
}

std::string AppDatabase::sqliteVersion() const {
  std::lock_guard lock(core_->mutex);
  return core_->library;
}

ProfilesDao& AppDatabase::profilesDao() { return dao<ProfilesDao>(); }
ScriptsDao& AppDatabase::scriptsDao() { return dao<ScriptsDao>(); }
RulesDao& AppDatabase::rulesDao() { return dao<RulesDao>(); }
ProxyGroupsDao& AppDatabase::proxyGroupsDao() { return dao<ProxyGroupsDao>(); }
IconRecordsDao& AppDatabase::iconRecordsDao() { return dao<IconRecordsDao>(); }

}  // namespace tarvolen::database
