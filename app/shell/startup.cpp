/*
 * Runs the start-up as one coroutine and holds the state its window shows. runStartup() drives
 * steps(), which brings up the bridge, checks the preferences, loads the configuration, installs
 * the state and places the window; the first failure ends the attempt. ShellState turns the result
 * into the root or the error view. Only loadConfig() can report a storage failure, the one kind
 * that offers Retry, and Retry leads back into runStartup(). The bridge run is kept apart from the
 * attempts, so it can outlast one that timed out.
 */
#include "app/shell/startup.h"

#include <QStringList>

#include "app/state/utils/one_shot.h"
#include "app/database/bulk_import.h"
#include "app/l10n/app_localizations.h"
#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/state/logger/redaction.h"
#include "app/state/preferences/preferences_service.h"
#include "app/ui_kit/notice_overlay_state.h"

namespace tarvolen::shell {
namespace {

QString fromUtf8(const char* text) { return QString::fromUtf8(text); }
QString fromStd(const std::string& text) { return QString::fromStdString(text); }

std::string badState(const std::string& message) { return "Bad state: " + message; }

// The application state at start: the platform's brightness is light until the root view reads it.
models::AppState initialState(int version) { return models::initialAppState(version, models::Brightness::light); }

}  // namespace

std::optional<l10n::LocaleTag> parseLocaleTag(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const QStringList parts = fromStd(*text).split(u'_');
  // split() keeps empty parts: "en__US" gives three and is refused here instead of passing with an
  // empty script. "zh_Hans_CN" passes with Hans as the script, and "en_US" with no script.
  for (const QString& p : parts) {
    if (p.isEmpty()) return std::nullopt;
  }
  switch (parts.size()) {
    case 1: return l10n::LocaleTag{parts[0], std::nullopt, std::nullopt};
    case 2: return l10n::LocaleTag{parts[0], std::nullopt, parts[1]};
    case 3: return l10n::LocaleTag{parts[0], parts[1], parts[2]};
    default: return std::nullopt;
  }
}

QString errorDetailsText(const StartupFailure& failure) {
  return QStringLiteral("=== ERROR ===\n") + state::redactLogText(fromStd(failure.error)) +
         QStringLiteral("\n\n=== STACK TRACE ===\n") + state::redactLogText(fromStd(failure.trace));
}

// ---------------------------------------------------------------------------------------------------------------

ShellState::ShellState(state::Clock& clock, QObject* parent)
    : QObject(parent), status_(fromUtf8(kStatusStarting)), notices_(new ui_kit::NoticeOverlayState(clock, this)) {}

ShellState::~ShellState() = default;

// failure_ keeps the raw text; this getter, stackTrace() and errorDetailsText() redact it on the
// way out, so a new path to the screen or clipboard has to do the same.
QString ShellState::errorText() const { return failure_ ? state::redactLogText(fromStd(failure_->error)) : QString(); }
QString ShellState::stackTrace() const {
  return failure_ ? state::redactLogText(fromStd(failure_->trace)) : QString();
}
QObject* ShellState::notices() const { return notices_; }

void ShellState::setBootstrapStatus(const QString& status) {
  // Recorded even when the line repeats; only the signal is skipped then. The line set in the
  // constructor does not enter the history.
  statusHistory_.push_back(status);
  if (status_ == status) return;
  status_ = status;
  emit bootstrapStatusChanged();
}

// Emits even when the view stays the same, because the failure and retry properties notify through
// this signal too. Callers therefore update failure_ and retry_ first and call this last.
void ShellState::setView(const QString& view) {
  view_ = view;
  emit viewChanged();
}

void ShellState::showBootstrap() {
  failure_.reset();
  retry_ = nullptr;
  setView(QStringLiteral("bootstrap"));
}

void ShellState::showRoot() { setView(QStringLiteral("root")); }

void ShellState::showFailure(StartupFailure failure, std::function<void()> retry) {
  failure_ = std::move(failure);
  // Reads the flag from failure_, since the parameter has just been moved from. For any other
  // failure the callback is dropped and canRetry() is false.
  retry_ = failure_->storage ? std::move(retry) : nullptr;
  setView(QStringLiteral("error"));
}

void ShellState::retry() {
  if (!canRetry()) return;
  // A copy, because the callback restarts the sequence, whose showBootstrap() clears retry_ while
  // the call is still running; the callable must outlive that.
  auto again = retry_;
  again();
}

void ShellState::copyErrorDetails() {
  if (!failure_) return;
  if (clipboard_) clipboard_(errorDetailsText(*failure_));
  emit detailsCopied();
}

// ---------------------------------------------------------------------------------------------------------------

// The one run of the native bridge that all attempts share: none on success, else the error text.
struct StartupSequence::Bridge {
  std::shared_ptr<state::OneShot<std::optional<std::string>>> done =
      state::OneShot<std::optional<std::string>>::make();
};

namespace {
// Runs detached from the attempt that started it. The one-shot is taken by value, so it lives
// until the run completes it, even after bridge_ is reset. A thrown std::exception becomes an
// error text like a returned one, so waiters hear of it without sitting out the time limit.
QCoro::Task<void> runBridge(StartupHost& host,
                            std::shared_ptr<state::OneShot<std::optional<std::string>>> done) {
  std::optional<std::string> error;
  try {
    auto result = co_await host.initNativeBridge();
    if (!result) error = result.error();
  } catch (const std::exception& e) {
    error = e.what();
  }
  done->complete(error);
}
}  // namespace

StartupSequence::StartupSequence(ShellState& shell, StartupHost& host, state::Clock& clock)
    : shell_(shell), host_(host), clock_(clock), alive_(std::make_shared<bool>(true)) {}

// Start-up coroutines hold their own reference to this flag and can read it after the object is
// gone.
StartupSequence::~StartupSequence() { *alive_ = false; }

void StartupSequence::showLockFailure(const std::string& error) {
  shell_.setBootstrapStatus(fromUtf8(kStatusFailed));
  host_.logWarning(fromUtf8("startup failed: ") + fromStd(error));
  shell_.showFailure(StartupFailure{false, error, "at main (single-instance lock)"}, nullptr);
  host_.prepareErrorWindow();
}

QCoro::Task<void> StartupSequence::runStartup() {
  // One attempt at a time: a call during a running one returns without touching the view.
  if (running_) co_return;
  running_ = true;
  auto alive = alive_;
  shell_.showBootstrap();
  std::expected<void, StartupFailure> outcome;
  try {
    outcome = co_await steps();
  } catch (const std::exception& e) {
    outcome = std::unexpected(StartupFailure{false, e.what(), "at runStartup"});
  }
  // The sequence may have been destroyed during the wait, so the shared flag is checked before any
  // member is used.
  if (!*alive) co_return;
  // Cleared before the error page appears; otherwise a Retry from it would be turned away by the
  // guard at the top.
  running_ = false;
  if (outcome) {
    shell_.showRoot();
    co_return;
  }
  shell_.setBootstrapStatus(fromUtf8(kStatusFailed));
  host_.logWarning(fromUtf8("startup failed: ") + fromStd(outcome.error().error));
  shell_.showFailure(outcome.error(), [this] { runStartup(); });
  try {
    host_.prepareErrorWindow();
  } catch (...) {
    // The error page is shown all the same.
  }
}

// Never stops the start-up: a failed lookup or a number below 1 is logged and becomes 0, meaning
// unknown. A reading of 10 is returned as it is, while -1 is logged as invalid and gives 0.
int StartupSequence::windowsMajorVersion() {
  std::string error;
  auto version = host_.osMajorVersion();
  if (!version) {
    error = version.error();
  } else if (*version >= 1) {
    return *version;
  } else {
    error = badState("Invalid Windows major version: " + std::to_string(*version));
  }
  host_.logWarning(fromUtf8("Windows version lookup failed; using unknown version 0: ") + fromStd(error));
  return 0;
}

QCoro::Task<std::expected<void, StartupFailure>> StartupSequence::steps() {
  using Out = std::expected<void, StartupFailure>;
  // Builds a failure without Retry; the step name ends up in the trace, as in "at runStartup
  // (initNativeBridge)".
  auto fail = [](std::string error, const char* step) {
    return Out(std::unexpected(StartupFailure{false, std::move(error), std::string("at runStartup (") + step + ")"}));
  };

  host_.showBootstrapWindow();
  shell_.setBootstrapStatus(fromUtf8(kStatusCore));

  if (!bridge_) {
    bridge_ = std::make_shared<Bridge>();
    runBridge(host_, bridge_->done);
  }
  // A local reference keeps this run alive across the wait and lets the code below tell whether
  // bridge_ still means the same run.
  auto bridge = bridge_;
  // Two levels of optional: an empty outer one means the limit of 8000 ms passed, an empty inner
  // one means success, and a text inside is the bridge's error.
  auto bridgeDone = co_await bridge->done->waitWithin(clock_, kBridgeLimit);
  if (!bridgeDone) {
    // The run goes on in the background; a retry waits for the same one.
    co_return fail("Timed out after 8 s waiting for the native bridge", "initNativeBridge");
  }
  if (*bridgeDone) {
    if (bridge_ == bridge) bridge_.reset();  // a failed run is forgotten: the next attempt starts afresh
    co_return fail(**bridgeDone, "initNativeBridge");
  }

  // The system's language serves until the configuration is read; the stored language, if it
  // parses, replaces it further down.
  l10n::loadLocalizedMessages(host_.systemLocale());
  shell_.setBootstrapStatus(fromUtf8(kStatusServiceConfig));
  state::PreferencesService& preferences = host_.preferences();
  preferences.ensurePreferencesFileChecked();
  if (!preferences.canOpenPreferences()) {
    co_return fail(badState("Shared preferences are unavailable"), "resolveServiceConfig");
  }
  auto resolved = co_await host_.resolveServiceConfig();
  if (!resolved) co_return fail(resolved.error(), "resolveServiceConfig");

  shell_.setBootstrapStatus(fromUtf8(kStatusLocalData));
  const int version = windowsMajorVersion();

  auto loaded = co_await loadConfig();
  if (!loaded) co_return Out(std::unexpected(loaded.error()));
  const models::Config config = *loaded;

  const models::AppState appState = initialState(version);
  auto installed = co_await host_.installState(appState, config);
  if (!installed) co_return fail(installed.error(), "runApplicationInitialiser");

  const auto tag = parseLocaleTag(config.appSettingProps.locale);
  l10n::loadLocalizedMessages(tag ? *tag : host_.systemLocale());

  auto placed = host_.bringUpMainWindow(config.windowProps);
  if (!placed) co_return fail(placed.error(), "bringUpMainWindow");
  // Saves only a placement that was reported and differs from the stored one. The window is
  // already up by now, so a failed save is logged and the start-up still succeeds.
  if (*placed && !(**placed == config.windowProps)) {
    models::Config next = config;
    next.windowProps = **placed;
    auto saved = co_await preferences.saveConfigToPreferences(next);
    if (!saved) {
      host_.logInfo(fromUtf8("window placement preferences save error: ") + fromStd(saved.error().text()));
    } else if (!*saved) {
      host_.logInfo(fromUtf8("window placement preferences were not saved"));
    }
  }
  co_return Out();
}

QCoro::Task<std::expected<models::Config, StartupFailure>> StartupSequence::loadConfig() {
  using Out = std::expected<models::Config, StartupFailure>;
  state::PreferencesService& preferences = host_.preferences();
  auto stored = preferences.readConfigFromPreferences();
  if (!stored) co_return Out(std::unexpected(StartupFailure{true, stored.error().text(), "at readConfigFromPreferences"}));
  auto migrate = [this](database::MigrationData data) { return migrateStoredData(std::move(data)); };
  auto config = co_await preferences.loadOrMigrateConfig(std::move(*stored), migrate);
  if (!config) {
    // Retry depends on the cause: only a storage failure sets the flag, while other load or
    // migration errors end on an error page without it.
    const bool storage = std::holds_alternative<state::StorageFailure>(config.error().cause);
    co_return Out(std::unexpected(StartupFailure{storage, config.error().text(), "at loadOrMigrateConfig"}));
  }
  models::Config out = *config;
  co_return out;
}

QCoro::Task<std::expected<models::Config, std::string>> StartupSequence::migrateStoredData(
    database::MigrationData data) {
  using Out = std::expected<models::Config, std::string>;
  std::optional<models::json::value> map;
  if (data.configMap) {
    models::json::object object;
    for (const auto& [k, v] : *data.configMap) object[k] = v;
    map.emplace(std::move(object));
  }
  // Settings are parsed before anything is written, so unreadable ones stop the migration with no
  // rows imported. This also has to precede the import, which takes `data` by move. Without a
  // stored map, a null pointer is passed.
  auto config = models::configFromJsonOrDefaults(map ? &*map : nullptr, host_.protector());
  if (!config) co_return Out(std::unexpected("Legacy settings could not be read: " + config.error().message));
  // The rows first: a failed import saves nothing, so the next start migrates again from the same legacy data.
  auto imported = co_await host_.importMigrationData(std::move(data));
  if (!imported) co_return Out(std::unexpected(imported.error()));
  auto saved = co_await host_.preferences().saveConfigToPreferences(*config);
  if (!saved) co_return Out(std::unexpected(saved.error().text()));
  models::Config out = *config;
  co_return out;
}

}  // namespace tarvolen::shell
