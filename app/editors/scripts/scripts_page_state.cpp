/*
 * Caches the stored scripts and, when a profile is set, that profile's script id, and turns them
 * into rows, a selection and button actions for QML. Changes in the container reach rebuild()
 * through the listeners set up in bind(); it refills the caches and emits the one changed signal
 * behind the properties. Taps and buttons go the other way: they check busy_ and the actions
 * pointer, then hand the work to ScriptsPageActions. The only container state written here is the
 * selection under pageKey_.
 */
#include "app/editors/scripts/scripts_page_state.h"

#include "app/core_link/random_id.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/families.h"
#include "app/state/providers/profiles.h"
#include "app/state/qml/state_scope.h"
#include "app/state/utils/clock.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& pageTexts() { return l10n::currentAppLocalizations(); }
// Borrowed, not owned: whoever sets it must keep the object alive while pages can still call it.
ScriptsPageActions* g_actions = nullptr;

}  // namespace

void setAppScriptsPageActions(ScriptsPageActions* actions) { g_actions = actions; }
ScriptsPageActions* appScriptsPageActions() { return g_actions; }

// Without an own label the comparison with text is always unequal, so a new script's name is
// always looked up. With own label "A", the text "A" passes without a lookup, while "a" is looked
// up.
std::optional<QString> scriptNameValidator(const QString& text, const std::optional<QString>& ownLabel,
                                           const std::function<bool(const std::string&)>& hasScriptNamed) {
  if (text.isEmpty()) return pageTexts().emptyTip(pageTexts().name());
  if (text != ownLabel && hasScriptNamed(text.toStdString())) return pageTexts().existsTip(pageTexts().name());
  return std::nullopt;
}

ScriptsPageState::ScriptsPageState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()), pageKey_(corelink::newRandomId()) {
  bind();
}

ScriptsPageState::ScriptsPageState(state::ProviderContainer& container, ScriptsPageActions* actions, QObject* parent)
    : QObject(parent), container_(&container), actions_(actions), pageKey_(corelink::newRandomId()) {
  bind();
}

ScriptsPageState::~ScriptsPageState() { *alive_ = false; }

// Resolved on each call, so application-wide actions set after the page was built are still found.
ScriptsPageActions* ScriptsPageState::actions() const { return actions_ ? actions_ : appScriptsPageActions(); }

void ScriptsPageState::bind() {
  if (!container_) return;
  auto& c = *container_;
  auto again = [this](const auto&, const auto&) { rebuild(); };
  subscriptions_.push_back(c.listen<state::AsyncValue<models::List<models::Script>>>(state::scriptsProvider, again));
  subscriptions_.push_back(c.listen<state::ProfileList>(
      state::profilesProvider, [this](const auto&, const state::ProfileList& next) { rebuild(&next); }));
  subscriptions_.push_back(
      c.listen<models::json::value>(state::itemProvider(pageKey_.toStdString()), again));
  rebuild();
}

// Needs a container; the callers check it. The id is reset first, so a profile that is no longer
// in the list leaves no selection instead of the previous one.
void ScriptsPageState::rebuild(const state::ProfileList* profiles) {
  auto& c = *container_;
  scripts_ = c.notifier(state::scriptsProvider)->scriptsOrEmpty().items();
  profileScriptId_.reset();
  if (profileId_) {
    // Declared outside the branch so that the list it holds outlives the loop over the pointer.
    std::optional<state::ProfileList> read;
    if (!profiles) profiles = &read.emplace(c.read(state::profilesProvider));
    for (const auto& p : *profiles)
      if (p.id == *profileId_) profileScriptId_ = p.scriptId;
  }
  emit changed();
}

// An invalid or null value from QML clears the profile. Ids arrive as the decimal text that
// profileIdValue() gives out, and toLongLong reads that back exactly.
void ScriptsPageState::setProfileIdValue(const QVariant& id) {
  profileId_ = id.isValid() && !id.isNull() ? std::optional<std::int64_t>(id.toLongLong()) : std::nullopt;
  if (container_) rebuild();
}

QString ScriptsPageState::title() const { return pageTexts().script(); }
QString ScriptsPageState::emptyText() const { return pageTexts().nullTip(pageTexts().script()); }

std::optional<std::int64_t> ScriptsPageState::selectedId() const {
  if (profileId_) return profileScriptId_;
  if (!container_) return std::nullopt;
  // A cleared selection is stored as JSON null, which fails the integer test below and reads as
  // none.
  const auto v = container_->read(state::itemProvider(pageKey_.toStdString()));
  if (v.is_int64()) return v.as_int64();
  return std::nullopt;
}

// As a QML number, 9007199254740993 would become 9007199254740992 and a tap would name another
// script; the text form keeps each digit.
QVariantList ScriptsPageState::scriptRows() const {
  const auto selected = selectedId();
  QVariantList out;
  for (const auto& s : scripts_)
    // Ids are past the 53 bits a QML number keeps: QML gets their decimal text.
    out.push_back(QVariantMap{{QStringLiteral("id"), QString::number(s.id)},
                              {QStringLiteral("label"), QString::fromStdString(s.label)},
                              {QStringLiteral("selected"), selected == s.id}});
  return out;
}

void ScriptsPageState::setBusy(bool on) {
  if (on == busy_) return;
  busy_ = on;
  emit changed();
}

// Needs a container. An unchanged value is not written again, so listeners are not woken for
// nothing.
void ScriptsPageState::setPageSelection(std::optional<std::int64_t> id) {
  auto n = container_->notifier(state::itemProvider(pageKey_.toStdString()));
  models::json::value v = id ? models::json::value(*id) : models::json::value(nullptr);
  if (n->state() != v) n->setState(v);
}

// Static, with the page in a QPointer, because the page can be destroyed while the action is
// suspended. QCoro tasks start at once, so busy_ is already set when the caller gets control back
// and a second tap is refused.
QCoro::Task<bool> ScriptsPageState::runWithBusyState(QPointer<ScriptsPageState> page,
                                                     std::function<QCoro::Task<void>()> action) {
  if (!page || page->busy_) co_return false;
  ScriptsPageActions* a = page->actions();
  page->setBusy(true);
  bool failed = false;
  try {
    co_await action();
  } catch (...) {
    failed = true;
  }
  // The result is still reported for a page that is gone; only the notice and the busy reset are
  // skipped.
  if (!page) co_return !failed;
  if (failed && a) a->showNotice(pageTexts().featureApplyFailed());
  page->setBusy(false);
  co_return !failed;
}

// With a profile set, the visible selection stays, since selectedId() then reads the profile's
// script and not this key.
void ScriptsPageState::clearSelection() {
  if (!container_) return;
  setPageSelection(std::nullopt);
  emit changed();
}

void ScriptsPageState::tap(const QVariant& scriptId) {
  if (!container_ || busy_) return;
  const std::int64_t id = scriptId.toLongLong();
  if (!profileId_) {
    setPageSelection(selectedId() == id ? std::nullopt : std::optional<std::int64_t>(id));
    emit changed();
    return;
  }
  auto* a = actions();
  if (!a) return;
  const std::int64_t profile = *profileId_;
  // The lambda captures plain values, not the page, so the running action does not depend on the
  // page's lifetime.
  runWithBusyState(this, [a, profile, id]() { return a->toggleProfileScript(profile, id); });
}

// Refused while something is selected, which with a profile means as long as that profile has a
// script.
void ScriptsPageState::addScript() {
  auto* a = actions();
  if (busy_ || !a || hasSelection()) return;
  a->openScriptEditor(std::nullopt, profileId_, this);
}

void ScriptsPageState::editSelected() {
  auto* a = actions();
  const auto id = selectedId();
  if (busy_ || !a || !id) return;
  a->openScriptEditor(id, profileId_, this);
}

void ScriptsPageState::deleteSelected() {
  auto* a = actions();
  const auto id = selectedId();
  if (busy_ || !a || !id) return;
  a->confirmDeleteScript(*id, profileId_, this);
}

// A profile's script does not hold the page back, because it is a stored setting and not a passing
// selection.
bool ScriptsPageState::back() {
  if (!profileId_ && hasSelection()) {
    setPageSelection(std::nullopt);
    emit changed();
    return false;
  }
  return true;
}

// An empty result means the name is valid. Without a container only the empty-name check can
// apply, as there are no scripts to compare with.
QString ScriptsPageState::validateName(const QString& text, const QVariant& ownLabel) const {
  const std::optional<QString> own = ownLabel.isNull() || !ownLabel.isValid()
                                         ? std::nullopt
                                         : std::optional<QString>(ownLabel.toString());
  if (!container_) return scriptNameValidator(text, own, [](const std::string&) { return false; }).value_or(QString());
  auto scripts = container_->notifier(state::scriptsProvider);
  return scriptNameValidator(text, own, [&](const std::string& label) { return scripts->hasScriptNamed(label); })
      .value_or(QString());
}

}  // namespace tarvolen::editors
