/*
 * Reads, repairs, saves and migrates the stored settings on top of one PreferenceStore. Saves,
 * version writes and clears queue through enqueuePreferencesTask and run one at a time on a
 * worker, while the start-up reads run directly on the caller's thread; both hold guard_->mutex
 * while they use the store. The file check comes before the store is created, so a damaged file
 * can be moved aside before it is loaded. loadOrMigrateConfig() decodes current settings or
 * converts older ones, hands the result to onMigrated and writes the version number last.
 */
#include "app/state/preferences/preferences_service.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <QtConcurrent/QtConcurrentRun>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <qcoro/qcorofuture.h>

#include "app/state/logger/app_logger.h"
#include "app/state/preferences/legacy_migration.h"
#include "app/state/utils/clock.h"
#include "platform/secret/secret.h"

namespace tarvolen::state {

namespace json = boost::json;
namespace fs = std::filesystem;

QCoro::Task<void> runOffUiThread(std::function<void()> work) {
  std::exception_ptr failed;
  // Both captures are references into this coroutine's frame, which must therefore live until the
  // worker has finished; the co_await below holds it suspended until then.
  auto future = QtConcurrent::run([&work, &failed] {
    try {
      work();
    } catch (...) {
      failed = std::current_exception();
    }
  });
  co_await future;
  if (failed) std::rethrow_exception(failed);
}

namespace {

constexpr const char* kFileName = "shared_preferences.json";
constexpr const char* kConfigKey = "config";
constexpr const char* kLastGoodKey = "config.lastGood";
constexpr const char* kVersionKey = "version";
constexpr const char* kLegacyKey = "vexlo_config";

StorageFailure failure(const char* op, const char* reason) { return {op, reason}; }

// A settings root: a JSON object, else nothing.
std::optional<json::object> decodeSettingsRoot(std::string_view text) {
  json::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// Finds a non-empty password string that is not in protected form. It looks only at the shapes
// below, so a password stored in a new place needs its own branch here.
bool hasClearPassword(const json::object& root) {
  auto clear = [](const json::value* v) {
    return v && v->is_string() && !v->as_string().empty() && !secret::IsProtected(std::string_view(v->as_string()));
  };
  if (auto* dav = root.if_contains("davProps"); dav && dav->is_object() && clear(dav->as_object().if_contains("password")))
    return true;
  auto proxyClear = [&](const json::value* p) {
    return p && p->is_object() && clear(p->as_object().if_contains("password"));
  };
  if (auto* net = root.if_contains("networkProps"); net && net->is_object()) {
    const auto& n = net->as_object();
    for (const auto& kv : n) {
      // An entry may itself be a proxy object, or a list whose items are proxies or carry one
      // under "proxy": {"networkProps":{"a":[{"proxy":{"password":"x"}}]}} gives true.
      if (proxyClear(&kv.value())) return true;
      if (kv.value().is_array())
        for (const auto& e : kv.value().as_array())
          if (e.is_object() && (proxyClear(e.as_object().if_contains("proxy")) || proxyClear(&e))) return true;
    }
  }
  return false;
}

// `log` hears of a stored password that no longer decrypts (it is kept as stored).
std::expected<models::Config, models::ReadError> readCurrent(const std::optional<json::object>& stored,
                                                             const secret::Protector& protector,
                                                             std::function<void(const std::string&)> log) {
  if (!stored) return models::configFromJsonOrDefaults(nullptr, protector, std::move(log));
  json::value root(*stored);
  return models::configFromJsonOrDefaults(&root, protector, std::move(log));
}

// Kept out of the coroutines: g++ 12 mishandles temporaries of a conditional inside a coroutine frame.
PreferencesService::StoreResult saveOutcome(const std::optional<PreferencesService::StoreResult>& r) {
  // An empty optional means the task never ran, because the store did not open or the service had
  // closed; callers get that as a write failure.
  if (r) return *r;
  return std::unexpected(failure("write", "store_unavailable"));
}
PreferencesService::StoreResult versionOutcome(const std::optional<PreferencesService::StoreResult>& r) {
  if (r) return *r;
  return std::unexpected(failure("write", "version_not_saved"));
}

}  // namespace

PreferencesService::PreferencesService(QString homeDir, const secret::Protector& protector, AppLogger& logger,
                                       Clock& clock)
    : homeDir_(std::move(homeDir)), protector_(protector), logger_(logger), clock_(clock),
      tail_(std::make_shared<Gate>()) {
  // The chain starts with a finished gate, so the first task has nothing to wait for.
  tail_->done = true;
}

PreferencesService::~PreferencesService() {
  // Waits for a task running on its worker; one still queued finds the service closed.
  std::lock_guard lock(guard_->mutex);
  // A queued task holds its own shared_ptr to the guard, so it can still lock the mutex and read
  // this flag after the service is gone.
  guard_->closed = true;
}

void PreferencesService::log(const std::string& line, models::LogLevel level) {
  logger_.logAppMessage(QString::fromStdString(line), level);
}

std::function<void(const std::string&)> PreferencesService::passwordLog() {
  // Captures `this`, so the returned function must not outlive the service.
  return [this](const std::string& line) { log(line, models::LogLevel::warning); };
}

QString PreferencesService::getPreferencesFilePath() const { return homeDir_ + "/" + kFileName; }

void PreferencesService::ensurePreferencesFileChecked() {
  if (checked_) return;
  // Set before the repair, so a repair that fails is not repeated on every access.
  checked_ = true;
  repairPreferencesFile();
}

void PreferencesService::repairPreferencesFile() {
  const std::string path = getPreferencesFilePath().toStdString();
  std::error_code ec;
  // Looks at the link itself, not its target: a link to a missing file counts as existing, fails
  // to open below and is set aside too.
  auto st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return;
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.bad() && decodeSettingsRoot(text.str())) return;
  }
  // The time in milliseconds keeps earlier backups apart; at 1000 the name ends in
  // ".corrupt-1000.bak".
  const std::string backup =
      path + ".corrupt-" + std::to_string(clock_.now().toMSecsSinceEpoch()) + ".bak";
  // With the file moved away the path is absent, which the store opens as empty.
  if (::rename(path.c_str(), backup.c_str()) == 0) return;
  // Deleted only once a complete copy exists; otherwise the file stays and the store cannot open it.
  fs::copy_file(path, backup, fs::copy_options::none, ec);
  // A failed file_size() returns the largest value, so one failure shows up as a size mismatch and
  // a failure of both shows up in ec.
  if (ec || fs::file_size(path, ec) != fs::file_size(backup, ec) || ec) return;
  fs::remove(path, ec);
}

// Creates the store on first use and then reuses it. Returns null while the file cannot be loaded;
// a later call tries the load again, but not the file check.
PreferenceStore* PreferencesService::tryGetPreferences() {
  ensurePreferencesFileChecked();
  if (!store_) store_ = std::make_unique<PreferenceStore>(getPreferencesFilePath().toStdString());
  return store_->open() ? store_.get() : nullptr;
}

std::expected<PreferenceStore*, StorageFailure> PreferencesService::openPreferenceStore() {
  if (PreferenceStore* s = tryGetPreferences()) return s;
  log("preferences.store.unavailable errorType=PreferenceStoreOpenError", models::LogLevel::error);
  return std::unexpected(failure("read", "store_unavailable"));
}

// Prefers the settings entry and falls back to the last-good copy, also when the settings entry is
// merely absent. Nothing is returned only when neither entry exists, as on a first start; a
// damaged entry without a usable copy is an error, so that it is not mistaken for an empty store.
std::expected<std::optional<StoredConfig>, StorageFailure> PreferencesService::readStoredConfig(
    PreferenceStore& store) {
  bool invalid = false;
  auto config = store.getString(kConfigKey);
  if (!config) {
    // A value of the wrong type counts as damaged, just like text that does not decode.
    invalid = true;
  } else if (*config) {
    // The text is kept as stored beside the object, so that a save can copy it unchanged into the
    // backup.
    if (auto obj = decodeSettingsRoot(**config)) return StoredConfig{**config, std::move(*obj)};
    invalid = true;
  }
  auto lastGood = store.getString(kLastGoodKey);
  if (!lastGood) return std::unexpected(failure("read", "config_and_backup_invalid"));
  if (*lastGood) {
    auto obj = decodeSettingsRoot(**lastGood);
    if (!obj) return std::unexpected(failure("read", "config_and_backup_invalid"));
    log("preferences.config.recovered source=last_good", models::LogLevel::warning);
    return StoredConfig{**lastGood, std::move(*obj)};
  }
  if (invalid) return std::unexpected(failure("read", "config_invalid"));
  return std::nullopt;
}

std::expected<std::optional<json::object>, StorageFailure> PreferencesService::readConfigFromPreferences() {
  // Waits for a task running on a worker, so the read never sees the store halfway through a save.
  // The mutex is not recursive: methods that lock it must not call one another while holding it,
  // and tasks on the chain already hold it.
  std::lock_guard lock(guard_->mutex);
  auto store = openPreferenceStore();
  std::expected<std::optional<StoredConfig>, StorageFailure> stored =
      store ? readStoredConfig(**store) : std::unexpected(store.error());
  if (!stored) {
    log("preferences.config.read.failed errorType=StorageFailure", models::LogLevel::error);
    return std::unexpected(stored.error());
  }
  if (!*stored) return std::nullopt;
  return std::move((*stored)->object);
}

std::expected<std::int64_t, StorageFailure> PreferencesService::readStoredVersion() {
  std::lock_guard lock(guard_->mutex);
  auto store = openPreferenceStore();
  if (!store) return std::unexpected(store.error());
  auto v = (*store)->getInt(kVersionKey);
  if (!v) return std::unexpected(failure("read", "version_invalid"));
  // A store without a version entry counts as version 0.
  return v->value_or(0);
}

std::expected<std::optional<json::object>, StorageFailure> PreferencesService::readLegacyVexloConfig() {
  std::lock_guard lock(guard_->mutex);
  auto store = openPreferenceStore();
  if (!store) return std::unexpected(store.error());
  auto text = (*store)->getString(kLegacyKey);
  if (!text) return std::unexpected(failure("read", "legacy_config_invalid"));
  if (!*text) return std::nullopt;
  auto obj = decodeSettingsRoot(**text);
  if (!obj) return std::unexpected(failure("read", "legacy_config_invalid"));
  return obj;
}

void PreferencesService::removeLegacyVexloConfig() {
  std::lock_guard lock(guard_->mutex);
  if (PreferenceStore* s = tryGetPreferences()) s->remove(kLegacyKey);
}

// Returns the text untouched when it holds no clear password, so the usual backup matches the
// stored settings byte for byte. Otherwise the text is decoded into a Config and encoded again
// with the protector.
std::string PreferencesService::withoutClearPasswords(const std::string& text) const {
  auto obj = decodeSettingsRoot(text);
  if (!obj || !hasClearPassword(*obj)) return text;
  json::value root(*obj);
  auto config = models::configFromJsonOrDefaults(&root, protector_);
  if (!config) return text;
  return json::serialize(models::configToJson(*config, protector_));
}

// Saves in an order that keeps a readable copy in the file at each step. With A stored and B to
// save, the backup becomes A and is verified before the settings entry becomes B; a stop in
// between leaves A in both. On the first save there is no A, so B serves as its own backup.
PreferencesService::StoreResult PreferencesService::writeConfigTask(PreferenceStore& store, const std::string& next) {
  auto run = [&]() -> StoreResult {
    // When the settings entry is damaged this yields the last-good text, so the damaged text does
    // not replace the good copy. If neither can be read, the save ends before writing anything.
    auto stored = readStoredConfig(store);
    if (!stored) return std::unexpected(stored.error());
    // The last-good copy never keeps a password in the clear, even when older data stored one so.
    const std::string backup = *stored ? withoutClearPasswords((*stored)->text) : next;
    if (!store.setString(kLastGoodKey, backup)) return std::unexpected(failure("write", "backup_not_saved"));
    // The reload makes the comparison run against the file's content instead of the value just put
    // in the cache. A read error or an absent entry turns into nothing, which also differs from
    // the backup.
    if (!store.reload() || store.getString(kLastGoodKey).value_or(std::nullopt) != backup)
      return std::unexpected(failure("verify", "backup_readback_mismatch"));
    if (!store.setString(kConfigKey, next)) return std::unexpected(failure("write", "config_not_saved"));
    if (!store.reload() || store.getString(kConfigKey).value_or(std::nullopt) != next)
      return std::unexpected(failure("verify", "config_readback_mismatch"));
    // The settings write replaced the whole file, backup included, so the backup is compared once
    // more.
    if (store.getString(kLastGoodKey).value_or(std::nullopt) != backup)
      return std::unexpected(failure("verify", "backup_readback_mismatch"));
    return true;
  };
  StoreResult r = run();
  // A failed write can leave the file and the cache different, for instance when only the folder
  // flush failed; later tasks should start from what the file holds.
  if (!r) (void)store.reload();
  return r;
}

QCoro::Task<PreferencesService::StoreResult> PreferencesService::saveConfigToPreferences(
    const models::Config& config) {
  // Named, not a temporary of the co_await: g++ 12 destroys such temporaries twice. The encoding runs on the
  // worker too: for large settings it costs as much as the write.
  std::function<StoreResult(PreferenceStore&)> task = [this, config](PreferenceStore& store) {
    // Encodes the copy captured when the save was requested, so later changes to the caller's
    // config do not reach this write.
    return writeConfigTask(store, json::serialize(models::configToJson(config, protector_)));
  };
  auto result = co_await enqueuePreferencesTask(std::move(task));
  StoreResult out = saveOutcome(result);
  if (!out) log("preferences.config.save.failed errorType=StorageFailure", models::LogLevel::error);
  co_return out;
}

QCoro::Task<PreferencesService::StoreResult> PreferencesService::writeStoredVersion() {
  std::function<StoreResult(PreferenceStore&)> task = [](PreferenceStore& store) {
    StoreResult r = [&]() -> StoreResult {
      if (!store.setInt(kVersionKey, kCurrentStoreVersion))
        return std::unexpected(failure("write", "version_not_saved"));
      // A read error, an absent entry and a different number all count as a mismatch.
      if (!store.reload() || store.getInt(kVersionKey).value_or(std::nullopt) != kCurrentStoreVersion)
        return std::unexpected(failure("verify", "version_readback_mismatch"));
      return true;
    }();
    if (!r) (void)store.reload();
    return r;
  };
  auto result = co_await enqueuePreferencesTask(std::move(task));
  co_return versionOutcome(result);
}

// The stored version picks the path. At 2 the settings are decoded and returned with nothing
// written; at 1 only the version 2 upgrade runs; at 0 the legacy conversion runs first and the
// upgrade follows. Without a stored object both steps are skipped, yet onMigrated still runs, with
// an empty configMap, and the version is written.
QCoro::Task<std::expected<models::Config, LoadFailure>> PreferencesService::loadOrMigrateConfig(
    std::optional<json::object> storedObject, OnMigrated onMigrated) {
  using Out = std::expected<models::Config, LoadFailure>;
  auto version = readStoredVersion();
  if (!version) co_return Out(std::unexpected(LoadFailure{version.error()}));
  std::int64_t v = *version;
  if (v == kCurrentStoreVersion) {
    auto config = readCurrent(storedObject, protector_, passwordLog());
    if (config) co_return *config;
    // Settings that fail to decode under the current version are reported as damaged, unless this
    // key is present: then they are taken for version 0 data and converted.
    if (!storedObject || !storedObject->contains("proxiesStyle"))
      co_return Out(std::unexpected(LoadFailure{std::string(kDamagedDataText)}));
    v = 0;
  }
  database::MigrationData m;
  if (storedObject) {
    std::vector<std::pair<std::string, json::value>> entries;
    for (const auto& kv : *storedObject) entries.emplace_back(std::string(kv.key()), kv.value());
    m.configMap = models::Map<std::string, json::value>(std::move(entries));
  }
  if (v == 0 && storedObject) {
    auto legacy = readLegacyVexloConfig();
    if (!legacy) co_return Out(std::unexpected(LoadFailure{legacy.error()}));
    if (*legacy) {
      (*storedObject)["patchVexloConfig"] = std::move(**legacy);
      removeLegacyVexloConfig();
    }
    // The object and the folder are copied into the lambda, so the worker shares no data with this
    // coroutine or the service.
    auto work = [obj = *storedObject, home = homeDir_.toStdString()] { return migrateLegacyData(obj, home); };
    auto future = QtConcurrent::run(std::move(work));
    auto converted = co_await future;
    if (!converted) co_return Out(std::unexpected(LoadFailure{"Legacy data conversion failed: " + converted.error()}));
    // Replaces the plain copy made above; the converted map arrives together with the records
    // meant for the database.
    m = std::move(*converted);
  }
  // v is still 0 after the conversion, so converted data passes through this upgrade as well.
  if (v < kCurrentStoreVersion && m.configMap) {
    json::object obj;
    for (const auto& [k, val] : *m.configMap) obj[k] = val;
    json::object upgraded = models::applyConfigVersion2Upgrade(json::value(std::move(obj)));
    std::vector<std::pair<std::string, json::value>> entries;
    for (const auto& kv : upgraded) entries.emplace_back(std::string(kv.key()), kv.value());
    m.configMap = models::Map<std::string, json::value>(std::move(entries));
  }
  auto config = co_await onMigrated(std::move(m));
  if (!config) co_return Out(std::unexpected(LoadFailure{config.error()}));
  // Written only after onMigrated has succeeded; a failure there leaves the stored version as it
  // was.
  auto written = co_await writeStoredVersion();
  if (!written) co_return Out(std::unexpected(LoadFailure{written.error()}));
  co_return *config;
}

QCoro::Task<PreferencesService::StoreResult> PreferencesService::clearPreferences() {
  // Empties the whole store, including the last-good copy and the version, so a later start reads
  // version 0 with no settings and has nothing to convert.
  std::function<bool(PreferenceStore&)> task = [](PreferenceStore& store) { return store.clear(); };
  auto result = co_await enqueuePreferencesTask(std::move(task));
  // A store that did not open gives the value false here, not a StorageFailure, so callers must
  // check the value as well as the presence of a result.
  co_return result.value_or(false);
}

}  // namespace tarvolen::state
