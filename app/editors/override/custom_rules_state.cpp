/*
 * Presents the custom rules of one profile as rows and applies changes to them through
 * profileCustomRulesProvider. A change is published to the provider first and then handed to
 * startRuleListWrite with the earlier list; the provider's listeners lead back to the changed
 * signal, upon which rows() can be read again. CustomRulesState caches no rules, so an index is
 * valid only against the list of that moment, while the selection works with rule ids. Opening an
 * editor changes nothing in the list by itself. The profile id must be set and bind() run before
 * selecting or deleting has any effect.
 */
#include "app/editors/override/custom_rules_state.h"

#include <algorithm>

#include <QQmlEngine>

#include "app/core_link/random_id.h"
#include "app/database/order_keys.h"
#include "app/database/rules_dao.h"
#include "app/editors/rules/rule_rows.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/override_state.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& customTexts() { return l10n::currentAppLocalizations(); }
// Tests the weak flag that callbacks and coroutines hold in place of the object; the destructor
// sets it to false.
bool customIsAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }
using Rules = models::List<models::Rule>;

// Gives an empty list when the provider has no data yet, so no caller has to handle that case
// apart.
std::vector<models::Rule> customRulesOf(state::ProviderContainer& c, std::int64_t profileId) {
  const auto value = c.read(state::profileCustomRulesProvider(profileId));
  const auto* list = value.valueOrNull();
  return list ? list->items() : std::vector<models::Rule>{};
}

}  // namespace

// True means a problem. With ruleTargets {A, B}, a rule aimed at A gives false, while one aimed at
// C or at nothing gives true. A SUB-RULE is judged by subRules alone, whatever its target says.
bool customRuleHasProblem(const models::Rule& rule, const models::CustomOverwriteDate& choices) {
  // A SUB-RULE has no target of its own: its sub rule is what must exist.
  if (rule.ruleAction == models::RuleAction::SUB_RULE) return !rule.subRule || !choices.subRules.contains(*rule.subRule);
  return !rule.ruleTarget || !choices.ruleTargets.contains(*rule.ruleTarget);
}

void addCustomRule(state::ProviderContainer& container, std::int64_t profileId, models::Rule rule,
                   RuleWriteFailed failed) {
  auto notifier = container.notifier(state::profileCustomRulesProvider(profileId));
  const std::vector<models::Rule> previous = customRulesOf(container, profileId);
  std::vector<models::Rule> next = previous;
  // Without an order key the rule gets one that sorts before the present first rule. On failure
  // the function returns before setState, so no row appears that could not be stored.
  if (!rule.order || rule.order->empty()) {
    auto key = database::orderKeyBetween(std::nullopt, next.empty() ? std::nullopt : next.front().order);
    if (!key) {
      if (failed) failed(key.error());
      return;
    }
    rule.order = *key;
  }
  // Matching by id lets one function serve both cases: an edited rule is overwritten in its place,
  // a new one is put first.
  auto it = std::find_if(next.begin(), next.end(), [&](const models::Rule& r) { return r.id == rule.id; });
  if (it != next.end())
    *it = rule;
  else
    next.insert(next.begin(), rule);
  notifier->setState(state::AsyncValue<Rules>::data(Rules(next)));
  startRuleListWrite(std::weak_ptr<state::ProfileCustomRulesNotifier>(notifier), previous,
                     state::stateDatabase().rulesDao().upsertCustomRule(profileId, std::move(rule)), std::move(failed));
}

void reorderCustomRule(state::ProviderContainer& container, std::int64_t profileId, int oldIndex, int newIndex,
                       RuleWriteFailed failed) {
  const std::vector<models::Rule> previous = customRulesOf(container, profileId);
  const int n = int(previous.size());
  // `newIndex` counts positions after the move, so the last valid value is n - 1. A move onto
  // itself ends here without a write.
  if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex >= n || oldIndex == newIndex) return;
  auto next = state::movedRules(previous, oldIndex, newIndex);
  // With no key to be had between the neighbours, nothing has been published yet, so the rows
  // simply stay as they are.
  if (!next) {
    if (failed) failed(next.error());
    return;
  }
  // One row is written per move: in A, B, C, moving 2 to 0 gives C, A, B, and only C gets a new
  // key. The dereference of moved.order relies on movedRules having set it.
  const models::Rule moved = (*next)[std::size_t(newIndex)];
  auto notifier = container.notifier(state::profileCustomRulesProvider(profileId));
  notifier->setState(state::AsyncValue<Rules>::data(Rules(*next)));
  startRuleListWrite(std::weak_ptr<state::ProfileCustomRulesNotifier>(notifier), previous,
                     state::stateDatabase().rulesDao().setCustomRuleOrder(profileId, *moved.order, moved.id),
                     std::move(failed));
}

void deleteCustomRules(state::ProviderContainer& container, std::int64_t profileId, std::vector<std::int64_t> ids,
                       RuleWriteFailed failed) {
  auto notifier = container.notifier(state::profileCustomRulesProvider(profileId));
  const std::vector<models::Rule> previous = customRulesOf(container, profileId);
  // The list is filtered into a new one and `previous` stays whole, as it is what a failed write
  // needs to restore the rows.
  std::vector<models::Rule> rest;
  for (const auto& r : previous)
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) rest.push_back(r);
  notifier->setState(state::AsyncValue<Rules>::data(Rules(rest)));
  startRuleListWrite(std::weak_ptr<state::ProfileCustomRulesNotifier>(notifier), previous,
                     state::stateDatabase().rulesDao().deleteRulesWhere(std::move(ids)), std::move(failed));
}

// No profile is known yet, so binding waits for setProfileIdValue.
CustomRulesState::CustomRulesState(QObject* parent) : QObject(parent), container_(state::qml::stateContainer()) {}

CustomRulesState::CustomRulesState(state::ProviderContainer& container, std::int64_t profileId, Services services,
                                   QObject* parent)
    : QObject(parent), container_(&container), profileId_(profileId), services_(std::move(services)) {
  bind();
}

CustomRulesState::~CustomRulesState() {
  *alive_ = false;
  subscriptions_.clear();
}

// When takeProfileId returns false, the subscriptions and the selection stay as they are.
// Otherwise bind() runs before the signal, so a reader of rows() already finds the new profile's
// selection.
void CustomRulesState::setProfileIdValue(const QVariant& id) {
  if (!takeProfileId(id, profileId_)) return;
  bind();
  emit changed();
}

void CustomRulesState::changedLater() { changedSoon_.request(); }

void CustomRulesState::bind() {
  // The order matters: the subscription made through the selection ends before the selection
  // itself is destroyed.
  subscriptions_.clear();
  selection_.reset();
  if (!container_ || profileId_ < 0) return;
  if (!services_.confirm)
    services_.confirm = [](QString title, QString message) {
      // The arguments change places here, because showConfirmDialog wants the message before the
      // title.
      return ui_kit::showConfirmDialog(std::move(message), std::move(title));
    };
  if (!services_.showNotice)
    services_.showNotice = [](QString t) { state::GlobalAppState::instance().showNotice(t); };
  auto& c = *container_;
  // The page key is random and new for each bind, so a change of profile starts with nothing
  // selected.
  selection_.emplace(c, corelink::newRandomId().toStdString());
  auto again = [this](const auto&, const auto&) { changedLater(); };
  subscriptions_.push_back(c.listen<state::AsyncValue<Rules>>(state::profileCustomRulesProvider(profileId_), again));
  // The valid targets and sub rules can change without the rules doing so, and the `invalid` mark
  // of a row depends on them.
  subscriptions_.push_back(c.listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(profileId_), again));
  subscriptions_.push_back(selection_->listen([this] { changedLater(); }));
}

QString CustomRulesState::title() const { return customTexts().rule(); }
QString CustomRulesState::emptyText() const { return customTexts().ruleEmpty(); }

std::vector<models::Rule> CustomRulesState::rules() const {
  if (!container_ || profileId_ < 0) return {};
  return customRulesOf(*container_, profileId_);
}

QVariantList CustomRulesState::rows() const {
  QVariantList out;
  if (!container_ || profileId_ < 0) return out;
  // The choices are read once and used for all rows. The check refers to this local by reference,
  // so it must not be kept beyond this call.
  const auto choices = container_->read(state::customOverwriteDateProvider(profileId_));
  const RuleCheck check = [&choices](const models::Rule& r) { return customRuleHasProblem(r, choices); };
  for (const auto& r : rules()) {
    const RuleTargetStyle style = ruleTargetStyle(r, false, check, RuleThemeColours{});
    out.push_back(QVariantMap{
        {QStringLiteral("typeName"), QString::fromStdString(std::string(models::valueName(r.ruleAction)))},
        {QStringLiteral("payload"), QString::fromStdString(shownRulePayload(r))},
        {QStringLiteral("target"), QString::fromStdString(shownRuleTarget(r).value_or(""))},
        {QStringLiteral("invalid"), style.invalid},
        {QStringLiteral("selected"), selection_ && selection_->contains(std::to_string(r.id))}});
  }
  return out;
}

// A write can end after the page has closed. The callback therefore owns a copy of the notice
// function and asks the weak flag before using it, with no pointer to this object.
RuleWriteFailed CustomRulesState::failedNotice() const {
  auto notice = services_.showNotice;
  std::weak_ptr<bool> alive = alive_;
  return [notice, alive](const std::string& e) {
    if (notice && customIsAlive(alive)) notice(QString::fromStdString(e));
  };
}

RuleEditorState* CustomRulesState::newEditor() {
  if (!container_ || profileId_ < 0) return nullptr;
  auto* editor = new RuleEditorState(*container_, newCustomRule(), services_.editor);
  // The editor has no parent, and the QML engine's garbage collector frees it once nothing refers
  // to it. C++ code must not delete it or keep the pointer.
  QQmlEngine::setObjectOwnership(editor, QQmlEngine::JavaScriptOwnership);
  return editor;
}

RuleEditorState* CustomRulesState::editorFor(int index) {
  // Without a container or a profile the list is empty, so every index fails the range test and
  // gives null.
  const auto list = rules();
  if (!container_ || index < 0 || index >= int(list.size())) return nullptr;
  auto* editor = new RuleEditorState(*container_, list[std::size_t(index)], services_.editor);
  QQmlEngine::setObjectOwnership(editor, QQmlEngine::JavaScriptOwnership);
  return editor;
}

void CustomRulesState::toggle(int index) {
  const auto list = rules();
  if (!selection_ || index < 0 || index >= int(list.size())) return;
  selection_->toggle(std::to_string(list[std::size_t(index)].id));
}

void CustomRulesState::selectAll() {
  if (!selection_) return;
  std::vector<std::string> all;
  for (const auto& r : rules()) all.push_back(std::to_string(r.id));
  // When all rules are selected already, this empties the selection, so the same action works both
  // ways.
  selection_->selectAll(all);
}

QCoro::Task<void> CustomRulesState::deleteSelectedCustomRules() {
  if (!selection_) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto ask = services_.confirm(customTexts().tip(), customTexts().deleteMultipTip(customTexts().rule()));
  // The object may be destroyed while the question is open, so the flag is tested before any
  // member is used. A "no" leaves the selection as it was.
  if (!co_await std::move(ask) || !customIsAlive(alive)) co_return;
  std::vector<std::int64_t> ids;
  // Selected entries are ids in decimal form: rule 42 is held as "42" and read back as 42.
  for (const auto& t : selection_->texts()) ids.push_back(std::stoll(t));
  deleteCustomRules(*container_, profileId_, std::move(ids), failedNotice());
  selection_->clear();
}

void CustomRulesState::deleteSelected() {
  // Dropping the task does not stop it: QCoro starts it at once and lets it finish detached, which
  // is why it guards itself with alive_.
  auto task = deleteSelectedCustomRules();
  static_cast<void>(task);
}

void CustomRulesState::move(int from, int to) {
  if (!container_ || profileId_ < 0) return;
  reorderCustomRule(*container_, profileId_, from, to, failedNotice());
}

int CustomRulesState::dropIndex(int from, double centreY, double rowHeight) const {
  // Uses the current number of rules, so a row dropped below the end gets the last index, which
  // reorderCustomRule accepts.
  return reorderDropIndex(from, centreY, rowHeight, int(rules().size()));
}

// True means nothing was selected and the page may close, so leaving with a selection takes two
// calls.
bool CustomRulesState::back() {
  if (hasSelection()) {
    selection_->clear();
    return false;
  }
  return true;
}

}  // namespace tarvolen::editors
