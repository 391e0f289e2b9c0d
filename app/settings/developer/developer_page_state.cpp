/*
 * Keeps the services the application installs and runs the page's actions over them. A page copies
 * the services when it is built, so setDeveloperServices() must come first; a later call does not
 * reach a page already made. The developer-mode switch writes to the settings provider, and the
 * subscription reports the change back as changed(). Clearing and pruning are coroutines that may
 * outlast the page, so they share alive_ with it and look at it after their wait, before touching
 * the page.
 */
#include "app/settings/developer/developer_page_state.h"

#include <stdexcept>

#include "app/database/app_database.h"
#include "app/database/profiles_dao.h"
#include "app/database/scripts_dao.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::settings {

namespace {

const l10n::LocalizedMessages& texts() { return l10n::currentAppLocalizations(); }

DeveloperServices& installed() {
  static DeveloperServices services;
  return services;
}

void logFailure(const QString& title, const QString& error) {
  state::AppLogger::instance().logAppMessage(title + QStringLiteral(" ===> ") + error, models::LogLevel::warning);
}

}  // namespace

void setDeveloperServices(DeveloperServices services) { installed() = std::move(services); }
const DeveloperServices& developerServices() { return installed(); }

bool isPreRelease() {
#ifdef TARVOLEN_PRE_RELEASE
  return true;
#else
  return false;
#endif
}

// The two id steps hold `db` by reference, so it must outlive the returned steps. Their captures
// live in the function objects inside the steps, so the steps must also stay in place until a
// started query has ended.
state::PruneSteps databasePruneSteps(database::AppDatabase& db, QString homeDir,
                                     std::function<QCoro::Task<std::string>(QString)> deleteFile) {
  state::PruneSteps steps;
  steps.homeDir = std::move(homeDir);
  steps.profileIds = [&db]() -> QCoro::Task<state::IdsResult> {
    auto rows = co_await db.profilesDao().selectProfilesOrdered().get();
    // A failed query is passed on as an error; an empty set instead would say that no profile
    // exists, and files still in use would look stale.
    if (!rows) co_return std::unexpected(rows.error().message);
    std::set<std::int64_t> ids;
    for (const auto& p : *rows) ids.insert(p.id);
    co_return ids;
  };
  steps.scriptIds = [&db]() -> QCoro::Task<state::IdsResult> {
    auto rows = co_await db.scriptsDao().selectScripts().get();
    if (!rows) co_return std::unexpected(rows.error().message);
    std::set<std::int64_t> ids;
    for (const auto& s : *rows) ids.insert(s.id);
    co_return ids;
  };
  steps.deleteFile = std::move(deleteFile);
  return steps;
}

DeveloperPageState::DeveloperPageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()), services_(developerServices()),
      preRelease_(isPreRelease()) {
  // Without a container the page still works in part: developerMode() reads false and
  // setDeveloperMode() does nothing.
  if (container_)
    subscriptions_.push_back(container_->listen<models::AppSettingProps>(
        state::appSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
}

DeveloperPageState::DeveloperPageState(state::ProviderContainer& container, DeveloperServices services,
                                       bool preRelease, QObject* parent)
    : QObject(parent), container_(&container), services_(std::move(services)), preRelease_(preRelease),
      ownNotices_(false) {
  subscriptions_.push_back(container_->listen<models::AppSettingProps>(
      state::appSettingProvider, [this](const auto&, const auto&) { emit changed(); }));
}

// Running coroutines hold their own reference to the flag, so they can still read it after the
// page is gone.
DeveloperPageState::~DeveloperPageState() { *alive_ = false; }

bool DeveloperPageState::developerMode() const {
  return container_ && container_->read(state::appSettingProvider).developerMode;
}

void DeveloperPageState::setDeveloperMode(bool on) {
  if (!container_) return;
  container_->notifier(state::appSettingProvider)->updateStateIfChanged([on](const models::AppSettingProps& s) {
    return s.copyWith(&models::AppSettingProps::developerMode, on);
  });
}

void DeveloperPageState::showNotice(const QString& text) {
  emit notice(text);
  // The application's overlay shows it; a test's page listens to the signal alone.
  if (ownNotices_) state::GlobalAppState::instance().showNotice(text);
}

void DeveloperPageState::messageTest() { showNotice(texts().messageTestTip()); }

void DeveloperPageState::crashConfirmed() {
  // The pre-release flag is tested here as well as in showCrashTest(), so a call from QML does
  // nothing in other builds even if the row were shown.
  if (!preRelease_ || !services_.crashCore) return;
  // Not waited for: the core answers, then reports its fault for a request nobody waits on any more.
  auto sent = services_.crashCore();
  (void)sent;
}

void DeveloperPageState::clearDataConfirmed() {
  if (!services_.clearAllData) return;
  // The lambda captures nothing and takes all it needs as parameters: those are copied into the
  // coroutine's frame, while captures would die with the lambda when this method returns. The
  // copied services keep the running function alive even if the page is destroyed.
  auto run = [](DeveloperServices services, DeveloperPageState* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    std::optional<QString> error;
    try {
      co_await services.clearAllData();
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    // Logged before the check of `alive`, so a failure is recorded even when no page is left to
    // show it.
    if (error) logFailure(QStringLiteral("clearAllData"), *error);
    if (!*alive) co_return;
    if (error) self->showNotice(*error);
    emit self->finished(QStringLiteral("clearData"));
  };
  run(services_, this, alive_);
}

void DeveloperPageState::pruneCache() {
  if (pruning_ || !services_.pruneStaleFiles) return;
  // Set before the run starts, because the coroutine runs at once up to its first wait and may
  // even finish there; setting it afterwards could leave pruning_ true for good.
  pruning_ = true;
  emit changed();
  auto run = [](DeveloperServices services, DeveloperPageState* self, std::shared_ptr<bool> alive) -> QCoro::Task<void> {
    std::optional<QString> error;
    try {
      auto count = co_await services.pruneStaleFiles();
      (void)count;
    } catch (const std::exception& e) {
      error = QString::fromUtf8(e.what());
    }
    if (error) logFailure(QStringLiteral("pruneStaleFiles"), *error);
    if (!*alive) co_return;
    // Cleared before finished() goes out, so a handler of that signal finds the page ready for
    // another prune. A failed run passes here too.
    self->pruning_ = false;
    emit self->changed();
    if (error) self->showNotice(*error);
    emit self->finished(QStringLiteral("prune"));
  };
  run(services_, this, alive_);
}

}  // namespace tarvolen::settings
