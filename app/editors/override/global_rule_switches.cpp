/*
 * Lets a profile switch single global rules off and on and keeps a QML list in step with the
 * result. Both switch functions work the same way: read the disabled ids, set the notifier to the
 * new list at once, then hand the database write to switchWrite, which restores the earlier list
 * if the write fails. The page object stores no rules or ids itself; rows and toggle read them
 * from the container. Its subscriptions serve to ask for a changed signal, and they must be bound
 * again when the profile id changes.
 */
#include "app/editors/override/global_rule_switches.h"

#include <algorithm>
#include <memory>

#include "app/database/rules_dao.h"
#include "app/editors/proxy_groups/proxy_group_fields.h"
#include "app/l10n/app_localizations.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::editors {

namespace {

const l10n::LocalizedMessages& switchTexts() { return l10n::currentAppLocalizations(); }
using Ids = models::List<std::int64_t>;

// A list still loading, or failed without a value, counts as empty, so all rules then show as on.
std::vector<std::int64_t> idsOf(state::ProviderContainer& c, std::int64_t profileId) {
  const auto value = c.read(state::profileDisabledRuleIdsProvider(profileId));
  const auto* list = value.valueOrNull();
  return list ? list->items() : std::vector<std::int64_t>{};
}

template <class T>
void switchWrite(std::weak_ptr<state::ProfileDisabledRuleIdsNotifier> weak, std::vector<std::int64_t> previous,
                 QCoro::Task<database::DbResult<T>> write, SwitchFailed failed) {
  // The lambda captures nothing and takes its data as by-value parameters, which are kept in the
  // coroutine frame. Captures would belong to the lambda object, which is gone once switchWrite
  // returns, while the coroutine may still be waiting.
  auto run = [](std::weak_ptr<state::ProfileDisabledRuleIdsNotifier> weak, std::vector<std::int64_t> previous,
                QCoro::Task<database::DbResult<T>> write, SwitchFailed failed) -> QCoro::Task<void> {
    auto r = co_await std::move(write);
    if (r) co_return;
    // The notifier may be gone or no longer live by the time the write ends; the rollback is then
    // skipped, but the failure is still reported below.
    if (auto me = weak.lock(); me && me->isLive()) me->setState(state::AsyncValue<Ids>::data(Ids(previous)));
    if (failed) failed(r.error().message);
  };
  auto task = run(std::move(weak), std::move(previous), std::move(write), std::move(failed));
  // Dropping a QCoro task does not cancel it; the coroutine runs on to its end by itself.
  static_cast<void>(task);
}

}  // namespace

void disableGlobalRuleForProfile(state::ProviderContainer& container, std::int64_t profileId, std::int64_t ruleId,
                                 SwitchFailed failed) {
  auto notifier = container.notifier(state::profileDisabledRuleIdsProvider(profileId));
  // Must be read before setState below, since it is the list a failed write returns to.
  const std::vector<std::int64_t> previous = idsOf(container, profileId);
  std::vector<std::int64_t> next = previous;
  // With [5, 7], disabling 9 gives [9, 5, 7], while disabling 7 leaves the list as it is.
  if (std::find(next.begin(), next.end(), ruleId) == next.end()) next.insert(next.begin(), ruleId);
  notifier->setState(state::AsyncValue<Ids>::data(Ids(next)));
  switchWrite(std::weak_ptr<state::ProfileDisabledRuleIdsNotifier>(notifier), previous,
              state::stateDatabase().rulesDao().addDisabledRuleLink(profileId, ruleId), std::move(failed));
}

void enableGlobalRuleForProfile(state::ProviderContainer& container, std::int64_t profileId, std::int64_t ruleId,
                                SwitchFailed failed) {
  auto notifier = container.notifier(state::profileDisabledRuleIdsProvider(profileId));
  const std::vector<std::int64_t> previous = idsOf(container, profileId);
  std::vector<std::int64_t> next;
  for (auto id : previous)
    if (id != ruleId) next.push_back(id);
  notifier->setState(state::AsyncValue<Ids>::data(Ids(next)));
  switchWrite(std::weak_ptr<state::ProfileDisabledRuleIdsNotifier>(notifier), previous,
              state::stateDatabase().rulesDao().removeDisabledRuleLink(profileId, ruleId), std::move(failed));
}

// The profile id stays -1 here, so nothing is listened to until setProfileIdValue brings one.
GlobalRuleSwitchesState::GlobalRuleSwitchesState(QObject* parent)
    : QObject(parent),
      container_(state::qml::stateContainer()),
      showNotice_([](QString t) { state::GlobalAppState::instance().showNotice(t); }) {}

GlobalRuleSwitchesState::GlobalRuleSwitchesState(state::ProviderContainer& container, std::int64_t profileId,
                                                 std::function<void(QString)> showNotice, QObject* parent)
    : QObject(parent), container_(&container), profileId_(profileId), showNotice_(std::move(showNotice)) {
  bind();
}

GlobalRuleSwitchesState::~GlobalRuleSwitchesState() { subscriptions_.clear(); }

void GlobalRuleSwitchesState::setProfileIdValue(const QVariant& id) {
  if (!takeProfileId(id, profileId_)) return;
  bind();
  emit changed();
}

void GlobalRuleSwitchesState::changedLater() { changedSoon_.request(); }

void GlobalRuleSwitchesState::bind() {
  // Dropping the old subscriptions first keeps the previous profile's changes from signalling this
  // page; a negative id leaves it with none.
  subscriptions_.clear();
  if (!container_ || profileId_ < 0) return;
  auto again = [this](const auto&, const auto&) { changedLater(); };
  subscriptions_.push_back(container_->listen<state::AsyncValue<state::RuleList>>(state::globalRulesProvider, again));
  subscriptions_.push_back(container_->listen<state::AsyncValue<Ids>>(state::profileDisabledRuleIdsProvider(profileId_),
                                                                      again));
}

QString GlobalRuleSwitchesState::title() const { return switchTexts().editGlobalRules(); }
QString GlobalRuleSwitchesState::emptyText() const { return switchTexts().nullTip(switchTexts().rule()); }

std::vector<models::Rule> GlobalRuleSwitchesState::rules() const {
  if (!container_) return {};
  return container_->notifier(state::globalRulesProvider)->rulesOrEmpty().items();
}

std::vector<std::int64_t> GlobalRuleSwitchesState::disabledIds() const {
  if (!container_ || profileId_ < 0) return {};
  return idsOf(*container_, profileId_);
}

QVariantList GlobalRuleSwitchesState::rows() const {
  QVariantList out;
  const auto list = rules();
  const auto off = disabledIds();
  for (int i = 0; i < int(list.size()); ++i) {
    const auto& r = list[std::size_t(i)];
    out.push_back(QVariantMap{
        {QStringLiteral("text"), QString::fromStdString(models::ruleToText(r))},
        {QStringLiteral("on"), std::find(off.begin(), off.end(), r.id) == off.end()},
        {QStringLiteral("position"), itemPositionName(listItemPosition(i, int(list.size())))}});
  }
  return out;
}

void GlobalRuleSwitchesState::toggle(int index) {
  const auto list = rules();
  if (!container_ || profileId_ < 0 || index < 0 || index >= int(list.size())) return;
  const std::int64_t id = list[std::size_t(index)].id;
  const auto off = disabledIds();
  // The callback holds a copy of the notice function instead of this, because the write can
  // outlast the page.
  auto notice = showNotice_;
  auto failed = [notice](const std::string& e) {
    if (notice) notice(QString::fromStdString(e));
  };
  if (std::find(off.begin(), off.end(), id) == off.end())
    disableGlobalRuleForProfile(*container_, profileId_, id, failed);
  else
    enableGlobalRuleForProfile(*container_, profileId_, id, failed);
}

}  // namespace tarvolen::editors
