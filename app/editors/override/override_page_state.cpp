/*
 * Backs a profile's override page: it reads mode, script, counts and configuration from the
 * container and writes changes back through the profiles notifier or, for the quick fill, straight
 * to the database. Subscriptions made in bind turn provider changes into a queued changed signal,
 * after which QML reads the getters again. The quick fill runs in steps: confirm, wait for the
 * configuration, then commit groups and rules in one batch. Writes may finish after the page is
 * gone, so their coroutines check the shared alive_ flag before touching it or showing a notice.
 */
#include "app/editors/override/override_page_state.h"

#include <stdexcept>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/l10n/app_localizations.h"
#include "app/models/snowflake.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/override_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/one_shot.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {
const l10n::LocalizedMessages& pageTexts() { return l10n::currentAppLocalizations(); }
// The flag turns false as the page's destructor starts and expires once its members are destroyed,
// so both cases must be tested.
bool pageIsAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }

// The configuration once it has loaded; its failure thrown.
QCoro::Task<models::VexloConfig> loadedConfig(state::ProviderContainer& container, std::int64_t profileId) {
  auto done = state::OneShot<state::AsyncValue<models::VexloConfig>>::make();
  // Listening starts before the read below, so a result arriving between the two is not missed.
  // The subscription lives in the coroutine frame and so lasts until the wait is over.
  const state::Subscription sub = container.listen<state::AsyncValue<models::VexloConfig>>(
      state::vexloConfigProvider(profileId), [done](const auto&, const auto& next) {
        // Loading states are passed over; an error does end the wait and is rethrown below.
        if (!next.isLoading()) done->complete(next);
      });
  const auto now = container.read(state::vexloConfigProvider(profileId));
  if (!now.isLoading()) done->complete(now);
  auto got = co_await done->wait();
  if (got->hasError()) std::rethrow_exception(got->error());
  co_return *got->value();
}
}  // namespace

// The config reference is last used before the co_await, and quickFillFromConfig holds the object
// until this returns. A failure while making ids throws before any batch exists, so nothing has
// been written by then.
QCoro::Task<void> replaceProfileOverrides(std::int64_t profileId, const models::VexloConfig& config) {
  auto& db = state::stateDatabase();
  // The configuration's groups become new rows of this profile: an id one carries (any map read from a
  // subscription may hold one) could name a group of another profile, which the upsert would take over.
  std::vector<models::ProxyGroup> groups = config.proxyGroups.items();
  for (auto& g : groups) {
    auto id = models::nextSnowflakeId();
    if (!id) throw std::runtime_error(id.error().message);
    g.id = *id;
  }
  database::Batch batch;
  db.proxyGroupsDao().saveProxyGroupsInOrder(batch, profileId, std::move(groups));
  db.rulesDao().saveRulesWithLinks(batch, config.rules.items(), profileId);
  auto commit = db.commit(std::move(batch));
  auto r = co_await std::move(commit);
  if (!r) throw std::runtime_error(r.error().message);
}

QCoro::Task<void> quickFillFromConfig(state::ProviderContainer& container, std::int64_t profileId,
                                      std::function<QCoro::Task<bool>(QString)> confirm) {
  // Asked first, so a refusal ends here with nothing loaded or written.
  if (!co_await confirm(pageTexts().confirmOverwriteTip())) co_return;
  auto load = loadedConfig(container, profileId);
  const models::VexloConfig config = co_await std::move(load);
  co_await replaceProfileOverrides(profileId, config);
}

OverridePageState::OverridePageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {
  services_.confirm = [](QString m) { return ui_kit::showConfirmDialog(std::move(m)); };
  services_.showNotice = [](QString t) { state::GlobalAppState::instance().showNotice(t); };
}

OverridePageState::OverridePageState(state::ProviderContainer& container, std::int64_t profileId, Services services,
                                     QObject* parent)
    : QObject(parent), container_(&container), profileId_(profileId), services_(std::move(services)) {
  bind();
}

// Tells the coroutines still waiting on a write or a quick fill to leave this object alone.
OverridePageState::~OverridePageState() { *alive_ = false; }

void OverridePageState::takeScopeId(std::int64_t id) {
  // The same id again causes no new binding and no signal.
  if (id == profileId_) return;
  profileId_ = id;
  bind();
  emit changed();
}

void OverridePageState::changedLater() { changedSoon_.request(); }

void OverridePageState::bind() {
  subscriptions_.clear();
  if (!container_ || profileId_ < 0) return;
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { changedLater(); };
  // The mode and profile providers are keyed by an optional id, the configuration and count
  // providers by the plain number.
  const std::optional<std::int64_t> id = profileId_;
  subscriptions_.push_back(c.listen<models::OverwriteType>(state::overwriteTypeProvider(id), again));
  // The configuration stays loaded while the page is open.
  subscriptions_.push_back(c.listen<state::AsyncValue<models::VexloConfig>>(state::vexloConfigProvider(profileId_), again));
  subscriptions_.push_back(c.listen<state::AsyncValue<std::int64_t>>(state::proxyGroupsCountProvider(profileId_), again));
  subscriptions_.push_back(c.listen<state::AsyncValue<std::int64_t>>(state::customRulesCountProvider(profileId_), again));
  subscriptions_.push_back(c.listen<std::optional<models::Profile>>(state::profileProvider(id), again));
  subscriptions_.push_back(c.listen<state::AsyncValue<state::ScriptList>>(state::scriptsProvider, again));
}

QString OverridePageState::mode() const {
  if (!container_ || profileId_ < 0) return QStringLiteral("standard");
  const auto t = container_->read(state::overwriteTypeProvider(std::optional<std::int64_t>(profileId_)));
  return QString::fromStdString(std::string(models::valueName(t)));
}

QString OverridePageState::modeDescription() const {
  const QString m = mode();
  if (m == QLatin1String("script")) return pageTexts().scriptModeDesc();
  if (m == QLatin1String("custom")) return pageTexts().overwriteTypeCustomDesc();
  return pageTexts().standardModeDesc();
}

// The -1 for a count not yet loaded differs from a real 0, and showQuickFill depends on that
// difference.
int OverridePageState::groupCount() const {
  if (!container_ || profileId_ < 0) return -1;
  const auto value = container_->read(state::proxyGroupsCountProvider(profileId_));
  const auto* v = value.valueOrNull();
  return v ? int(*v) : -1;
}

int OverridePageState::ruleCount() const {
  if (!container_ || profileId_ < 0) return -1;
  const auto value = container_->read(state::customRulesCountProvider(profileId_));
  const auto* v = value.valueOrNull();
  return v ? int(*v) : -1;
}

bool OverridePageState::configHasGroups() const {
  if (!container_ || profileId_ < 0) return false;
  const auto value = container_->read(state::vexloConfigProvider(profileId_));
  const auto* v = value.valueOrNull();
  return v && !v->proxyGroups.items().empty();
}

bool OverridePageState::configHasRules() const {
  if (!container_ || profileId_ < 0) return false;
  const auto value = container_->read(state::vexloConfigProvider(profileId_));
  const auto* v = value.valueOrNull();
  return v && !v->rules.items().empty();
}

// One empty side that the configuration can fill is enough: 0 groups and 12 rules, with 4 groups
// in the configuration, gives true, though the fill then replaces the 12 rules as well. A count of
// -1 matches neither test, so the offer does not appear while counts load.
bool OverridePageState::showQuickFill() const {
  return (groupCount() == 0 && configHasGroups()) || (ruleCount() == 0 && configHasRules());
}

std::optional<std::int64_t> OverridePageState::scriptId() const {
  if (!container_ || profileId_ < 0) return std::nullopt;
  const auto p = container_->read(state::profileProvider(std::optional<std::int64_t>(profileId_)));
  return p ? p->scriptId : std::nullopt;
}

QVariantList OverridePageState::scripts() const {
  QVariantList out;
  if (!container_) return out;
  const auto selected = scriptId();
  for (const auto& sc : container_->notifier(state::scriptsProvider)->scriptsOrEmpty())
    out.push_back(QVariantMap{{QStringLiteral("id"), QString::number(sc.id)},
                              {QStringLiteral("label"), QString::fromStdString(sc.label)},
                              {QStringLiteral("selected"), selected == sc.id}});
  return out;
}

void OverridePageState::toggleScript(const QString& id) {
  bool ok = false;
  const std::int64_t tapped = id.toLongLong(&ok);
  if (!ok) return;
  // The choice is made inside the transform, on the profile it is handed, not on what the page
  // last showed. With script 42 set, tapping 42 clears it and tapping 50 sets 50.
  updateProfile([tapped](const models::Profile& p) {
    auto next = p;
    if (p.scriptId == tapped)
      next.scriptId.reset();
    else
      next.scriptId = tapped;
    return next;
  });
}

void OverridePageState::setMode(const QString& mode) {
  std::optional<models::OverwriteType> type;
  for (auto t : models::enumValues<models::OverwriteType>())
    if (mode == QString::fromStdString(std::string(models::valueName(t)))) type = t;
  // Text that matches no mode's value name is ignored, and the profile stays untouched.
  if (!type) return;
  const models::OverwriteType t = *type;
  updateProfile([t](const models::Profile& p) {
    auto next = p;
    next.overwriteType = t;
    return next;
  });
}

void OverridePageState::updateProfile(std::function<models::Profile(const models::Profile&)> transform) {
  if (!container_ || profileId_ < 0) return;
  auto write = container_->notifier(state::profilesProvider)->updateProfileWithAsync(profileId_, std::move(transform));
  // Flag and notice function are passed by value, so the coroutine needs nothing from the page
  // while it waits for the write.
  [](QCoro::Task<database::DbResult<std::optional<models::Profile>>> write, std::weak_ptr<bool> alive,
     std::function<void(QString)> notice) -> QCoro::Task<void> {
    auto r = co_await std::move(write);
    // The list is already back; the failure is shown, not swallowed.
    if (!r && pageIsAlive(alive)) notice(QString::fromStdString(r.error().message));
  }(std::move(write), alive_, services_.showNotice);
}

void OverridePageState::quickFill() {
  if (busy_ || !container_ || profileId_ < 0) return;
  // Set before the coroutine starts, so a second tap is refused even while the confirmation is
  // still open.
  busy_ = true;
  emit changed();
  [](OverridePageState* self, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
    // Copied while the page surely exists; after the co_await, self may be gone.
    auto notice = self->services_.showNotice;
    try {
      // The profile id is passed by value, so a page that moves to another profile during the
      // dialog does not redirect the fill.
      co_await quickFillFromConfig(*self->container_, self->profileId_, self->services_.confirm);
    } catch (const std::exception& e) {
      if (pageIsAlive(alive)) notice(QString::fromUtf8(e.what()));
    }
    // Reached after success, refusal or a caught failure alike, so busy_ is released in each case
    // if the page still exists.
    if (!pageIsAlive(alive)) co_return;
    self->busy_ = false;
    emit self->changed();
  }(this, alive_);
}

}  // namespace tarvolen::editors
