/*
 * Turns the actions on a profile's added rules into changes of profileAddedRulesProvider that show
 * before they are stored. The three free functions share one path: keep the current list as
 * `previous`, publish the new one with setState, then give the database write, `previous` and
 * `failed` to startRuleListWrite. ProfileAddedRulesState calls them for its rows; it holds no copy
 * of the rules but reads the provider again on each call, and its subscriptions only lead to the
 * changed signal. bind() must have run with a valid profile id before there is a selection. Work
 * that waits on a dialog checks alive_ before it touches the object again.
 */
#include "app/editors/override/added_rules_section.h"

#include <algorithm>
#include <stdexcept>

#include <QUrl>

#include "app/core_link/random_id.h"
#include "app/database/order_keys.h"
#include "app/database/rules_dao.h"
#include "app/editors/override/custom_rules_state.h"
#include "app/editors/override/rule_list_writes.h"
#include "app/editors/rules/rule_dialog_state.h"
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

const l10n::LocalizedMessages& sectionTexts() { return l10n::currentAppLocalizations(); }
// False both when the flag is gone and when the destructor has set it to false while someone else
// still holds it.
bool sectionIsAlive(const std::weak_ptr<bool>& alive) { return !alive.expired() && *alive.lock(); }
using Rules = models::List<models::Rule>;

// A provider value without data gives an empty list, so callers see "not loaded" and "no rules"
// alike.
std::vector<models::Rule> rulesOf(state::ProviderContainer& c, std::int64_t profileId) {
  const auto value = c.read(state::profileAddedRulesProvider(profileId));
  const auto* list = value.valueOrNull();
  return list ? list->items() : std::vector<models::Rule>{};
}

// The dialog's outcome travels in `dialog` itself, not in a return value, so the object must live
// until this task ends.
QCoro::Task<void> defaultRuleDialog(RuleDialogState& dialog) {
  QVariantMap props{{QStringLiteral("dialogState"), QVariant::fromValue<QObject*>(&dialog)}};
  QUrl view(QStringLiteral("qrc:/qt/qml/Tarvolen/Editors/Rules/RuleDialog.qml"));
  co_await ui_kit::showAppDialog(std::move(view), std::move(props));
}

QCoro::Task<bool> defaultConfirm(QString title, QString message) {
  // showConfirmDialog takes the message first and the title second, the reverse of this function's
  // parameters.
  return ui_kit::showConfirmDialog(std::move(message), std::move(title));
}

}  // namespace

void addProfileRule(state::ProviderContainer& container, std::int64_t profileId, models::Rule rule,
                    RuleWriteFailed failed) {
  auto notifier = container.notifier(state::profileAddedRulesProvider(profileId));
  const std::vector<models::Rule> previous = rulesOf(container, profileId);
  std::vector<models::Rule> next = previous;
  // A rule that brings an order key keeps it. Otherwise the key is made to sort before the first
  // rule, with no upper bound when the list is empty. This comes before setState, so a failed key
  // leaves both the shown list and the database untouched.
  if (!rule.order || rule.order->empty()) {
    auto key = database::orderKeyBetween(std::nullopt, next.empty() ? std::nullopt : next.front().order);
    if (!key) {
      if (failed) failed(key.error());
      return;
    }
    rule.order = *key;
  }
  // A known id is replaced where it stands; an unknown one goes to the front, which agrees with
  // the key made above.
  auto it = std::find_if(next.begin(), next.end(), [&](const models::Rule& r) { return r.id == rule.id; });
  if (it != next.end())
    *it = rule;
  else
    next.insert(next.begin(), rule);
  notifier->setState(state::AsyncValue<Rules>::data(Rules(next)));
  // `next` holds its own copy of the rule, so the rule can be moved into the write. The notifier
  // is passed weakly and is not kept alive by that argument.
  startRuleListWrite(std::weak_ptr<state::ProfileAddedRulesNotifier>(notifier), previous,
                     state::stateDatabase().rulesDao().upsertAddedRule(profileId, std::move(rule)), std::move(failed));
}

// `previous` is read before setState, since afterwards the provider would already give the
// shortened list and there would be nothing to put back. The database call gets the rule ids
// alone, without the profile.
void removeProfileRules(state::ProviderContainer& container, std::int64_t profileId, std::vector<std::int64_t> ids,
                        RuleWriteFailed failed) {
  auto notifier = container.notifier(state::profileAddedRulesProvider(profileId));
  const std::vector<models::Rule> previous = rulesOf(container, profileId);
  std::vector<models::Rule> rest;
  for (const auto& r : previous)
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) rest.push_back(r);
  notifier->setState(state::AsyncValue<Rules>::data(Rules(rest)));
  startRuleListWrite(std::weak_ptr<state::ProfileAddedRulesNotifier>(notifier), previous,
                     state::stateDatabase().rulesDao().deleteRulesWhere(std::move(ids)), std::move(failed));
}

void moveProfileRule(state::ProviderContainer& container, std::int64_t profileId, int oldIndex, int newIndex,
                     RuleWriteFailed failed) {
  const std::vector<models::Rule> previous = rulesOf(container, profileId);
  const int n = int(previous.size());
  if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex >= n || oldIndex == newIndex) return;
  auto next = state::movedRules(previous, oldIndex, newIndex);
  if (!next) {
    // Nothing fits between the neighbours: the list keeps the stored order.
    if (failed) failed(next.error());
    return;
  }
  // Only the moved rule's key is stored; the other rows keep theirs. Moving index 0 to 2 in A, B,
  // C, D gives B, C, A, D, so A is the rule at `newIndex` and its new key lies between those of C
  // and D.
  const models::Rule moved = (*next)[std::size_t(newIndex)];
  auto notifier = container.notifier(state::profileAddedRulesProvider(profileId));
  notifier->setState(state::AsyncValue<Rules>::data(Rules(*next)));
  startRuleListWrite(std::weak_ptr<state::ProfileAddedRulesNotifier>(notifier), previous,
                     state::stateDatabase().rulesDao().setAddedRuleOrder(profileId, *moved.order, moved.id),
                     std::move(failed));
}

// The profile id is still -1 here, so nothing is bound; that happens when the scope lookup reports
// an id to takeScopeId.
ProfileAddedRulesState::ProfileAddedRulesState(QObject* parent)
    : QObject(parent), container_(state::qml::stateContainer()) {}

ProfileAddedRulesState::ProfileAddedRulesState(state::ProviderContainer& container, std::int64_t profileId,
                                               Services services, QObject* parent)
    : QObject(parent), container_(&container), profileId_(profileId), services_(std::move(services)) {
  bind();
}

ProfileAddedRulesState::~ProfileAddedRulesState() {
  *alive_ = false;
  subscriptions_.clear();
}

void ProfileAddedRulesState::takeScopeId(std::int64_t id) {
  // Binding again would throw the selection away, so a repeated id must not get that far.
  if (id == profileId_) return;
  profileId_ = id;
  bind();
  emit changed();
}

void ProfileAddedRulesState::changedLater() { changedSoon_.request(); }

void ProfileAddedRulesState::bind() {
  // The old subscriptions go before the selection, as one of them was made through it. On the
  // early return below both stay empty, which is why other methods test selection_.
  subscriptions_.clear();
  selection_.reset();
  if (!container_ || profileId_ < 0) return;
  // Only services left empty get a default, so those given to the constructor stay in use across
  // later binds.
  if (!services_.showRuleDialog) services_.showRuleDialog = defaultRuleDialog;
  if (!services_.confirm) services_.confirm = defaultConfirm;
  if (!services_.showNotice)
    services_.showNotice = [](QString t) { state::GlobalAppState::instance().showNotice(t); };
  auto& c = *container_;
  // A new random page key on each bind keeps one profile's selected ids from showing up under
  // another, and two sections from sharing a selection.
  selection_.emplace(c, corelink::newRandomId().toStdString());
  auto again = [this](const auto&, const auto&) { changedLater(); };
  subscriptions_.push_back(c.listen<state::AsyncValue<Rules>>(state::profileAddedRulesProvider(profileId_), again));
  subscriptions_.push_back(c.listen<models::CustomOverwriteDate>(state::customOverwriteDateProvider(profileId_), again));
  subscriptions_.push_back(selection_->listen([this] { changedLater(); }));
}

std::vector<models::Rule> ProfileAddedRulesState::rules() const {
  if (!container_ || profileId_ < 0) return {};
  return rulesOf(*container_, profileId_);
}

QVariantList ProfileAddedRulesState::rows() const {
  QVariantList out;
  if (!container_ || profileId_ < 0) return out;
  auto* c = container_;
  const std::int64_t id = profileId_;
  // A SUB-RULE has no target: its sub rule is what the profile must have.
  RuleCheck check = [c, id](const models::Rule& r) {
    if (r.ruleAction == models::RuleAction::SUB_RULE)
      return customRuleHasProblem(r, c->read(state::customOverwriteDateProvider(id)));
    // The provider tells whether the target is valid while a RuleCheck tells whether there is a
    // problem, hence the negation.
    return !c->read(state::customOverwriteTargetIsValidProvider(state::TargetKey{id, r.ruleTarget}));
  };
  for (const auto& r : rules()) {
    const RuleTargetStyle style = ruleTargetStyle(r, true, check, RuleThemeColours{});
    out.push_back(QVariantMap{
        {QStringLiteral("typeName"), QString::fromStdString(std::string(models::valueName(r.ruleAction)))},
        {QStringLiteral("payload"), QString::fromStdString(shownRulePayload(r))},
        {QStringLiteral("target"), QString::fromStdString(shownRuleTarget(r).value_or(""))},
        {QStringLiteral("invalid"), style.invalid},
        {QStringLiteral("selected"), selection_ && selection_->contains(std::to_string(r.id))}});
  }
  return out;
}

// The callback may run after the section is gone, so it captures a copy of the notice function and
// a weak flag, not `this`. Once the object is destroyed the error is no longer shown.
RuleWriteFailed ProfileAddedRulesState::failedNotice() const {
  auto notice = services_.showNotice;
  std::weak_ptr<bool> alive = alive_;
  return [notice, alive](const std::string& e) {
    if (notice && sectionIsAlive(alive)) notice(QString::fromStdString(e));
  };
}

// The dialog state lives in the coroutine's frame and so outlasts the wait. The liveness test has
// to come first after it, because rules(), profileId_ and failedNotice() all need the object. The
// order is taken from the list at closing time, so a move made meanwhile is not undone; a new rule
// matches no id there.
QCoro::Task<void> ProfileAddedRulesState::editProfileAddedRule(std::optional<models::Rule> rule) {
  std::weak_ptr<bool> alive = alive_;
  RuleDialogState dialog(*container_, rule, profileId_);
  auto shown = services_.showRuleDialog(dialog);
  co_await std::move(shown);
  if (!sectionIsAlive(alive) || !dialog.result()) co_return;
  models::Rule result = *dialog.result();
  // An edited rule keeps its place.
  for (const auto& r : rules())
    if (r.id == result.id) result.order = r.order;
  addProfileRule(*container_, profileId_, std::move(result), failedNotice());
}

QCoro::Task<void> ProfileAddedRulesState::deleteSelectedProfileAddedRules() {
  if (!selection_) co_return;
  std::weak_ptr<bool> alive = alive_;
  auto ask = services_.confirm(sectionTexts().tip(), sectionTexts().deleteMultipTip(sectionTexts().rule()));
  if (!co_await std::move(ask) || !sectionIsAlive(alive)) co_return;
  std::vector<std::int64_t> ids;
  // The texts are the decimal ids written by toggle and selectAll, which is what lets std::stoll
  // read them. They are collected after the answer and before the selection is cleared.
  for (const auto& t : selection_->texts()) ids.push_back(std::stoll(t));
  removeProfileRules(*container_, profileId_, std::move(ids), failedNotice());
  selection_->clear();
}

void ProfileAddedRulesState::add() {
  if (!container_ || profileId_ < 0) return;
  // A QCoro task starts at once and runs on when its handle is dropped, so the dialog outlives
  // this call; the same holds for tap and deleteSelected.
  auto task = editProfileAddedRule(std::nullopt);
  static_cast<void>(task);
}

void ProfileAddedRulesState::tap(int index) {
  if (hasSelection()) return toggle(index);
  const auto list = rules();
  if (index < 0 || index >= int(list.size())) return;
  auto task = editProfileAddedRule(list[std::size_t(index)]);
  static_cast<void>(task);
}

void ProfileAddedRulesState::toggle(int index) {
  const auto list = rules();
  if (!selection_ || index < 0 || index >= int(list.size())) return;
  // The id is stored, not the index, so the selection stays with its rule when rows move.
  selection_->toggle(std::to_string(list[std::size_t(index)].id));
}

void ProfileAddedRulesState::selectAll() {
  if (!selection_) return;
  std::vector<std::string> all;
  for (const auto& r : rules()) all.push_back(std::to_string(r.id));
  selection_->selectAll(all);
}

void ProfileAddedRulesState::deleteSelected() {
  auto task = deleteSelectedProfileAddedRules();
  static_cast<void>(task);
}

void ProfileAddedRulesState::move(int from, int to) {
  if (!container_ || profileId_ < 0) return;
  moveProfileRule(*container_, profileId_, from, to, failedNotice());
}

int ProfileAddedRulesState::dropIndex(int from, double centreY, double rowHeight) const {
  // The result is an index after the move, the same meaning that move() gives to `to`.
  return reorderDropIndex(from, centreY, rowHeight, int(rules().size()));
}

bool ProfileAddedRulesState::back() {
  if (hasSelection()) {
    selection_->clear();
    return false;
  }
  return true;
}

}  // namespace tarvolen::editors
