// Everything the application does with its preference store: one chain of store tasks, the once-per-run file
// check, the verified write of the settings with its last-good copy, the start-up read with recovery and the
// migration of older stored data.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <QString>
#include <boost/json/object.hpp>
#include <qcoro/qcorotask.h>

#include "app/models/settings.h"
#include "app/state/preferences/preference_store.h"
#include "app/state/preferences/storage_failure.h"

// Declared only: the database's headers cost every file that includes this one seconds of parsing and of
// instantiating the tables' records. The migration's callers include app/database/bulk_import.h.
namespace tarvolen::database {
struct MigrationData;
}

namespace tarvolen::state {

class AppLogger;
class Clock;

// Runs `work` on a worker thread and resumes on the caller's thread once it has ended; an exception of `work`
// comes back to the caller.
QCoro::Task<void> runOffUiThread(std::function<void()> work);

// The settings as stored: the JSON text and the object decoded from it.
struct StoredConfig {
  std::string text;
  boost::json::object object;
};

// Why the start-up could not load the settings: a store failure, or a text (damaged data, a failed conversion).
struct LoadFailure {
  std::variant<StorageFailure, std::string> cause;
  std::string text() const {
    if (auto* f = std::get_if<StorageFailure>(&cause)) return f->text();
    return std::get<std::string>(cause);
  }
};

inline constexpr const char* kDamagedDataText = "Local data is damaged. A reset is required to fix this issue.";
inline constexpr std::int64_t kCurrentStoreVersion = 2;

class PreferencesService {
 public:
  using StoreResult = std::expected<bool, StorageFailure>;
  using OnMigrated = std::function<QCoro::Task<std::expected<models::Config, std::string>>(database::MigrationData)>;

  PreferencesService(QString homeDir, const secret::Protector& protector, AppLogger& logger, Clock& clock);
  ~PreferencesService();

  // Queues `action` behind every task queued before. Nothing when the store could not be opened (the action is
  // then not run). The store's own operations are synchronous, so an action is a plain function; it runs on a
  // worker thread (a verified write takes long enough to stall frames), one at a time in the chain's order.
  template <class R>
  QCoro::Task<std::optional<R>> enqueuePreferencesTask(std::function<R(PreferenceStore&)> action);

  const QString& homeDir() const { return homeDir_; }
  QString getPreferencesFilePath() const;
  // The file check, once per run: a file that is not a JSON object is set aside. Never fails.
  void ensurePreferencesFileChecked();
  void repairPreferencesFile();
  PreferenceStore* tryGetPreferences();
  bool canOpenPreferences() { return tryGetPreferences() != nullptr; }

  std::expected<std::optional<StoredConfig>, StorageFailure> readStoredConfig(PreferenceStore& store);
  std::expected<std::optional<boost::json::object>, StorageFailure> readConfigFromPreferences();
  std::expected<std::int64_t, StorageFailure> readStoredVersion();
  // The legacy patch text as an object; nothing when absent.
  std::expected<std::optional<boost::json::object>, StorageFailure> readLegacyVexloConfig();
  void removeLegacyVexloConfig();

  QCoro::Task<StoreResult> saveConfigToPreferences(const models::Config& config);
  QCoro::Task<StoreResult> writeStoredVersion();
  QCoro::Task<std::expected<models::Config, LoadFailure>> loadOrMigrateConfig(
      std::optional<boost::json::object> storedObject, OnMigrated onMigrated);
  QCoro::Task<StoreResult> clearPreferences();

 private:
  struct Gate;
  std::expected<PreferenceStore*, StorageFailure> openPreferenceStore();
  StoreResult writeConfigTask(PreferenceStore& store, const std::string& next);
  std::string withoutClearPasswords(const std::string& text) const;
  void log(const std::string& line, models::LogLevel level);
  // Where reading the settings reports a stored password that no longer decrypts.
  std::function<void(const std::string&)> passwordLog();

  QString homeDir_;
  const secret::Protector& protector_;
  AppLogger& logger_;
  Clock& clock_;
  bool checked_ = false;
  std::unique_ptr<PreferenceStore> store_;
  std::shared_ptr<Gate> tail_;
  // Held by a task on its worker and by the start-up's direct reads; closed when the service goes, so that a task
  // still queued on a worker then touches nothing of it.
  struct StoreGuard {
    std::mutex mutex;
    bool closed = false;
  };
  std::shared_ptr<StoreGuard> guard_ = std::make_shared<StoreGuard>();
};

// The chain's link: done once its task has finished; later tasks wait for it.
struct PreferencesService::Gate {
  bool done = false;
  std::vector<std::coroutine_handle<>> waiters;
  void open() {
    done = true;
    auto w = std::move(waiters);
    for (auto h : w) h.resume();
  }
  struct Awaiter {
    Gate& g;
    bool await_ready() const noexcept { return g.done; }
    void await_suspend(std::coroutine_handle<> h) { g.waiters.push_back(h); }
    void await_resume() const noexcept {}
  };
  Awaiter wait() { return Awaiter{*this}; }
};

template <class R>
QCoro::Task<std::optional<R>> PreferencesService::enqueuePreferencesTask(
    std::function<R(PreferenceStore&)> action) {
  auto prev = tail_;
  auto mine = std::make_shared<Gate>();
  tail_ = mine;
  co_await prev->wait();
  std::optional<R> out;
  std::exception_ptr failed;
  try {
    if (PreferenceStore* store = tryGetPreferences()) {
      std::optional<R> result;
      std::function<void()> work = [&, guard = guard_] {
        std::lock_guard lock(guard->mutex);
        if (!guard->closed) result.emplace(action(*store));
      };
      co_await runOffUiThread(std::move(work));
      out = std::move(result);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  // A failure belongs to this task only; the chain goes on.
  mine->open();
  if (failed) std::rethrow_exception(failed);
  co_return out;
}

}  // namespace tarvolen::state
