/*
 * Defines the providers for the keyed state and for the lists that mirror database tables, and
 * implements the list notifiers. Each streamBuild turns a query into a stream of lists. An edit
 * copies the current list, shows the changed copy through the state setter, then writes to the
 * database with a rollback that restores the earlier copy if the write fails. Script and global
 * rule edits are coroutines whose failure reaches the awaiting caller, while proxy group edits
 * return at once and report through a callback. A move rewrites one row, giving it an order key
 * between its new neighbours.
 */
#include "app/state/providers/families.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <QString>
#include <QVariant>

#include "app/database/icon_records_dao.h"
#include "app/database/order_keys.h"
#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/database/row_mappings.h"
#include "app/state/container/run_with_rollback.h"
#include "app/state/providers/database_access.h"

namespace tarvolen::state {

using L = Lifetime;
using models::List;

// Only loadingProvider is kept; the others are released, so a write can outlast the notifier that
// started it, and the rollbacks below have to allow for that.
const NotifierFamily<LoadingNotifier> loadingProvider("loadingProvider", L::kept);
const NotifierFamily<QueryNotifier> queryProvider("queryProvider", L::released);
const NotifierFamily<ItemsNotifier> itemsProvider("itemsProvider", L::released);
const NotifierFamily<ItemNotifier> itemProvider("itemProvider", L::released);
const NotifierFamily<IsUpdatingNotifier> isUpdatingProvider("isUpdatingProvider", L::released);
const StreamNotifierProvider<ScriptsNotifier> scriptsProvider("scriptsProvider", L::released, ChangeRule::elementWise);
const StreamNotifierProvider<GlobalRulesNotifier> globalRulesProvider("globalRulesProvider", L::released,
                                                                      ChangeRule::elementWise);
const StreamNotifierFamily<ProfileAddedRulesNotifier> profileAddedRulesProvider("profileAddedRulesProvider",
                                                                                L::released, ChangeRule::elementWise);
const StreamNotifierFamily<ProfileCustomRulesNotifier> profileCustomRulesProvider("profileCustomRulesProvider",
                                                                                  L::released, ChangeRule::elementWise);
const StreamNotifierFamily<ProxyGroupsNotifier> proxyGroupsProvider("proxyGroupsProvider", L::released,
                                                                    ChangeRule::elementWise);
const StreamNotifierFamily<ProfileDisabledRuleIdsNotifier> profileDisabledRuleIdsProvider(
    "profileDisabledRuleIdsProvider", L::released, ChangeRule::elementWise);

namespace {
// Passed to queryStream as the row converter. It copies the rows in their order, and no rows give
// an empty list.
template <class T>
List<T> asList(const std::vector<T>& rows) {
  return List<T>(rows);
}
}  // namespace

Stream<List<models::Script>> ScriptsNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().scriptsDao().selectScripts(), asList<models::Script>);
}

// Returns a copy, which an edit can hold as its rollback value while the state moves on.
ScriptList ScriptsNotifier::scriptsOrEmpty() const {
  const auto* list = state().valueOrNull();
  return list ? *list : ScriptList();
}

// Also false while no list is loaded, so false alone does not prove that the name is free.
bool ScriptsNotifier::hasScriptNamed(const std::string& label) const {
  const auto* list = state().valueOrNull();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const models::Script& s) { return s.label == label; });
}

// Replaces whatever state stands, including loading, with a loaded list. Edits and their rollbacks
// both come through here.
void ScriptsNotifier::setScriptsState(const ScriptList& scripts) {
  setState(AsyncValue<ScriptList>::data(scripts));
}

std::function<void(const ScriptList&)> ScriptsNotifier::rollbackTo() {
  // A rollback may run after the notifier was released or made again: then the table's list stands.
  std::weak_ptr<ScriptsNotifier> weak = self(this);
  // A successful lock proves only that the object still exists, so isLive is checked as well
  // before the state is touched.
  return [weak](const ScriptList& previous) {
    if (auto me = weak.lock(); me && me->isLive()) me->setScriptsState(previous);
  };
}

// `script` is taken by value because the coroutine may suspend, and a reference could outlive the
// caller's object. `previous` must be read before the state changes, or a rollback would restore
// the edited list.
QCoro::Task<database::DbResult<std::int64_t>> ScriptsNotifier::upsertScript(models::Script script) {
  const ScriptList previous = scriptsOrEmpty();
  std::vector<models::Script> next = previous.items();
  // The id decides, not the label: with ids 1, 2, 3, a script with id 2 takes the second place and
  // one with id 4 becomes the fourth entry.
  auto it = std::find_if(next.begin(), next.end(), [&](const models::Script& s) { return s.id == script.id; });
  if (it != next.end())
    *it = script;
  else
    next.push_back(script);
  setScriptsState(ScriptList(std::move(next)));
  auto rollback = rollbackTo();
  auto& db = stateDatabase();
  // The write's result goes back to the caller unchanged, so a database error arrives as a failed
  // DbResult that the caller has to check.
  co_return co_await runWithRollback<database::DbResult<std::int64_t>, ScriptList>(
      db.insertRow(db.scripts(), database::scriptToCompanion(script)), std::move(rollback), previous);
}

// With an absent id the state is still set, to an equal list, and the delete is still issued.
QCoro::Task<database::DbResult<std::int64_t>> ScriptsNotifier::removeScript(std::int64_t id) {
  const ScriptList previous = scriptsOrEmpty();
  std::vector<models::Script> rest;
  for (const auto& s : previous)
    if (s.id != id) rest.push_back(s);
  setScriptsState(ScriptList(std::move(rest)));
  auto rollback = rollbackTo();
  // The cast picks a QVariant constructor explicitly: there is none for long, which std::int64_t
  // is on some platforms.
  database::Filter byId{QStringLiteral("id = ?"), {QVariant(static_cast<qlonglong>(id))}};
  co_return co_await runWithRollback<database::DbResult<std::int64_t>, ScriptList>(
      stateDatabase().deleteRowsWhere(database::tables::scripts(), std::move(byId)), std::move(rollback), previous);
}

// Without arguments the query covers the global rules; the profile notifiers further down pass a
// profile id and a scene to the same query.
Stream<List<models::Rule>> GlobalRulesNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().rulesDao().profileRulesQuery(), asList<models::Rule>);
}

RuleList GlobalRulesNotifier::rulesOrEmpty() const {
  const auto* list = state().valueOrNull();
  return list ? *list : RuleList();
}

void GlobalRulesNotifier::setRulesState(const RuleList& rules) { setState(AsyncValue<RuleList>::data(rules)); }

std::function<void(const RuleList&)> GlobalRulesNotifier::rollbackTo() {
  // Weak, so that a pending write does not keep the notifier alive.
  std::weak_ptr<GlobalRulesNotifier> weak = self(this);
  return [weak](const RuleList& previous) {
    if (auto me = weak.lock(); me && me->isLive()) me->setRulesState(previous);
  };
}

namespace {
// The rule edits return no value, so a failed result has to become an exception to reach the
// awaiting caller. It runs after runWithRollback has finished.
void throwOnFailure(const database::DbResult<std::int64_t>& r) {
  if (!r) throw std::runtime_error(r.error().message);
}
}  // namespace

// Works on its own copy of the rules, so an error leaves the caller's list untouched. Unchanged
// rules come back as a success, and a caller that must tell this case apart has to check the
// indices itself.
std::expected<std::vector<models::Rule>, std::string> movedRules(std::vector<models::Rule> rules, int oldIndex,
                                                                int newIndex) {
  const int n = int(rules.size());
  if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex >= n || oldIndex == newIndex) return rules;
  models::Rule moved = std::move(rules[std::size_t(oldIndex)]);
  rules.erase(rules.begin() + oldIndex);
  // newIndex counts positions after the removal. Moving index 0 to 2 in a, b, c, d first gives b,
  // c, d, then b, c, a, d; the neighbours are then c at 1 and d at 3. Reading them before the move
  // would give the wrong pair.
  rules.insert(rules.begin() + newIndex, std::move(moved));
  // A missing neighbour leaves that side open: at index 0 there is no lower bound, at n - 1 no
  // upper one.
  const std::optional<std::string> before = newIndex > 0 ? rules[std::size_t(newIndex - 1)].order : std::nullopt;
  const std::optional<std::string> after = newIndex + 1 < n ? rules[std::size_t(newIndex + 1)].order : std::nullopt;
  auto key = database::orderKeyBetween(before, after);
  if (!key) return std::unexpected(key.error());
  // Only the moved rule gets a new key, so one row update is enough to store the new order.
  rules[std::size_t(newIndex)].order = *key;
  return rules;
}

QCoro::Task<void> GlobalRulesNotifier::moveGlobalRuleInList(int oldIndex, int newIndex) {
  const RuleList previous = rulesOrEmpty();
  const int n = int(previous.size());
  // Repeats the check of movedRules, which would return the unchanged list as a success; without
  // it a move that changes nothing would still be written, and the rule there might have no key to
  // dereference.
  if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex >= n || oldIndex == newIndex) co_return;
  auto next = movedRules(previous.items(), oldIndex, newIndex);
  // No key fits between the neighbours: nothing is stored and the list keeps the stored order.
  if (!next) throw std::runtime_error(next.error());
  // Past the checks movedRules has set this rule's key, so dereferencing `order` below is valid.
  const models::Rule moved = (*next)[std::size_t(newIndex)];
  setRulesState(RuleList(*next));
  auto rollback = rollbackTo();
  auto write = stateDatabase().rulesDao().updateGlobalRuleOrder(*moved.order, moved.id);
  throwOnFailure(co_await runWithRollback<database::DbResult<std::int64_t>, RuleList>(std::move(write),
                                                                                       std::move(rollback), previous));
}

// A key that the rule already carries is kept; only a missing or empty one is generated.
QCoro::Task<void> GlobalRulesNotifier::upsertGlobalRule(models::Rule rule) {
  const RuleList previous = rulesOrEmpty();
  std::vector<models::Rule> next = previous.items();
  if (!rule.order || rule.order->empty()) {
    // The lower side is open and the upper bound is the first rule's key, so the new key sorts
    // before the list. In an empty list both sides are open.
    auto key = database::orderKeyBetween(std::nullopt, next.empty() ? std::nullopt : next.front().order);
    if (!key) throw std::runtime_error(key.error());
    // The key must be set before the rule is copied into the list, so that the shown rule and the
    // written row carry the same one.
    rule.order = *key;
  }
  auto it = std::find_if(next.begin(), next.end(), [&](const models::Rule& r) { return r.id == rule.id; });
  if (it != next.end())
    *it = rule;
  else
    next.insert(next.begin(), rule);
  setRulesState(RuleList(std::move(next)));
  auto rollback = rollbackTo();
  auto write = stateDatabase().rulesDao().upsertRuleWithLink(rule);
  throwOnFailure(co_await runWithRollback<database::DbResult<std::int64_t>, RuleList>(std::move(write),
                                                                                       std::move(rollback), previous));
}

QCoro::Task<void> GlobalRulesNotifier::deleteGlobalRules(std::vector<std::int64_t> ids) {
  const RuleList previous = rulesOrEmpty();
  std::vector<models::Rule> rest;
  // Ids that match no rule have no effect on the list. The filter has to run before `ids` is moved
  // into the write below.
  for (const auto& r : previous)
    if (std::find(ids.begin(), ids.end(), r.id) == ids.end()) rest.push_back(r);
  setRulesState(RuleList(std::move(rest)));
  auto rollback = rollbackTo();
  auto write = stateDatabase().rulesDao().deleteRulesWhere(std::move(ids));
  throwOnFailure(co_await runWithRollback<database::DbResult<std::int64_t>, RuleList>(std::move(write),
                                                                                       std::move(rollback), previous));
}

// arg() is the profile id that keys this notifier, so each profile has its own stream.
Stream<List<models::Rule>> ProfileAddedRulesNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().rulesDao().profileRulesQuery(arg(), models::RuleScene::added),
                     asList<models::Rule>);
}

Stream<List<models::Rule>> ProfileCustomRulesNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().rulesDao().profileRulesQuery(arg(), models::RuleScene::custom),
                     asList<models::Rule>);
}

Stream<List<models::ProxyGroup>> ProxyGroupsNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().proxyGroupsDao().profileProxyGroupsQuery(arg()), asList<models::ProxyGroup>);
}

ProxyGroupList ProxyGroupsNotifier::groupsOrEmpty() const {
  const auto* list = state().valueOrNull();
  return list ? *list : ProxyGroupList();
}

void ProxyGroupsNotifier::setGroupsState(const ProxyGroupList& groups) {
  setState(AsyncValue<ProxyGroupList>::data(groups));
}

std::function<void(const ProxyGroupList&)> ProxyGroupsNotifier::rollbackTo() {
  std::weak_ptr<ProxyGroupsNotifier> weak = self(this);
  return [weak](const ProxyGroupList& previous) {
    if (auto me = weak.lock(); me && me->isLive()) me->setGroupsState(previous);
  };
}

namespace {

// Runs a write nobody waits for; a failure (after the rollback, when there is one) goes to `failed`.
template <class T>
void startGroupWrite(QCoro::Task<database::DbResult<T>> write, std::function<void(const ProxyGroupList&)> rollback,
                     ProxyGroupList previous, ProxyGroupsNotifier::Failed failed) {
  // The lambda captures nothing and takes everything as by-value parameters, which live in the
  // coroutine frame. Captures would die with `run` when this function returns, while the write may
  // still be pending.
  auto run = [](QCoro::Task<database::DbResult<T>> write, std::function<void(const ProxyGroupList&)> rollback,
                ProxyGroupList previous, ProxyGroupsNotifier::Failed failed) -> QCoro::Task<void> {
    std::string error;
    // Nobody awaits this task, so an exception leaving it would be lost. A failed result and a
    // thrown exception therefore both end up as text in `error`.
    try {
      auto result = co_await std::move(write);
      if (result) co_return;
      error = result.error().message;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    // The list is restored first, so that `failed` already sees the earlier state. After a success
    // neither is called.
    if (rollback) rollback(previous);
    if (failed)
      failed(error);
    else
      detail::logDetachedFailure("proxy group write", error);
  };
  auto task = run(std::move(write), std::move(rollback), std::move(previous), std::move(failed));
  // Dropping the task does not cancel it: a QCoro coroutine starts at once and runs on without its
  // Task object.
  static_cast<void>(task);
}

}  // namespace

// Returns as soon as the writes are started, so true means accepted, not stored; a later database
// failure arrives through `failed`.
bool ProxyGroupsNotifier::upsertProxyGroup(models::ProxyGroup group, Failed failed) {
  const ProxyGroupList previous = groupsOrEmpty();
  std::vector<models::ProxyGroup> next = previous.items();
  auto at = std::find_if(next.begin(), next.end(), [&](const models::ProxyGroup& g) { return g.id == group.id; });
  const bool stored = at != next.end();
  // `stored` is tested first because `at` must not be dereferenced at the end of the list.
  const bool renamed = stored && at->name != group.name;
  // A stored group renamed onto another group's name is refused like a new one: the kernel refuses two groups of
  // one name.
  if (!stored || renamed) {
    // Saving a group under its unchanged name skips this check. The id test keeps a group from
    // clashing with itself.
    for (const auto& g : next)
      if (g.id != group.id && g.name == group.name) return false;
  }
  const std::int64_t profileId = arg();
  auto& db = stateDatabase();
  // `at` still holds the old name here, so these writes must be created before the entry is
  // overwritten below. Their rollback is empty, as only the group's own row write restores the
  // list. Each write has its own copy of `failed`.
  if (renamed) {
    // Issued in this order; the worker runs them so, before the group's own row.
    startGroupWrite(db.rulesDao().renameRuleTarget(profileId, group.name, at->name), {}, previous, failed);
    startGroupWrite(db.proxyGroupsDao().renameProxyInGroups(profileId, group.name, at->name), {}, previous, failed);
  }
  if (group.icon && !group.icon->empty()) {
    // A failure to record the icon is only logged; it neither undoes the group edit nor reaches
    // `failed`.
    auto record = [](QCoro::Task<database::DbResult<void>> write) -> QCoro::Task<void> {
      auto r = co_await std::move(write);
      if (!r) detail::logDetachedFailure("icon record", r.error().message);
    };
    auto task = record(db.iconRecordsDao().saveIconRecord(*group.icon));
    static_cast<void>(task);
  }
  if (stored)
    *at = group;
  else
    next.push_back(group);
  setGroupsState(ProxyGroupList(std::move(next)));
  // `group` is moved only here, after the list has taken its copy.
  startGroupWrite(db.proxyGroupsDao().insertProxyGroupRow(profileId, std::nullopt, std::move(group)), rollbackTo(),
                  previous, std::move(failed));
  return true;
}

void ProxyGroupsNotifier::moveProxyGroup(int oldIndex, int newIndex, Failed failed) {
  const ProxyGroupList previous = groupsOrEmpty();
  const int n = int(previous.size());
  // A move that changes nothing returns without calling `failed`.
  if (oldIndex < 0 || oldIndex >= n || newIndex < 0 || newIndex >= n || oldIndex == newIndex) return;
  std::vector<models::ProxyGroup> next = previous.items();
  models::ProxyGroup moved = std::move(next[std::size_t(oldIndex)]);
  next.erase(next.begin() + oldIndex);
  next.insert(next.begin() + newIndex, moved);
  // Gives no bound for an index outside the list, and also for a group whose key is missing or
  // empty. It reads `next` after the move, so the indices are the new ones.
  auto keyOf = [&](int i) -> std::optional<std::string> {
    if (i < 0 || i >= n) return std::nullopt;
    const auto& o = next[std::size_t(i)].order;
    return o && !o->empty() ? o : std::nullopt;
  };
  // For newIndex 0 the lower index is -1, for n - 1 the upper is n; both leave their side open.
  auto key = database::orderKeyBetween(keyOf(newIndex - 1), keyOf(newIndex + 1));
  if (!key) {
    // Nothing fits between the neighbours: nothing is stored, and the list keeps the stored order.
    if (failed) failed(key.error());
    return;
  }
  next[std::size_t(newIndex)].order = *key;
  const models::ProxyGroup written = next[std::size_t(newIndex)];
  // The state is set only once a key exists, so a refused move never shows.
  setGroupsState(ProxyGroupList(std::move(next)));
  startGroupWrite(stateDatabase().proxyGroupsDao().insertProxyGroupRow(arg(), *key, written), rollbackTo(), previous,
                  std::move(failed));
}

void ProxyGroupsNotifier::removeProxyGroup(const std::string& name, Failed failed) {
  const ProxyGroupList previous = groupsOrEmpty();
  std::vector<models::ProxyGroup> rest;
  for (const auto& g : previous)
    if (g.name != name) rest.push_back(g);
  setGroupsState(ProxyGroupList(std::move(rest)));
  // The profile id limits the delete to this profile, since another one may use the same group
  // name. The values must stand in the order of the question marks.
  database::Filter byName{QStringLiteral("profile_id = ? AND name = ?"),
                          {QVariant(static_cast<qlonglong>(arg())), QString::fromStdString(name)}};
  startGroupWrite(stateDatabase().deleteRowsWhere(database::tables::proxyGroups(), std::move(byName)), rollbackTo(),
                  previous, std::move(failed));
}

Stream<List<std::int64_t>> ProfileDisabledRuleIdsNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().rulesDao().disabledRuleIdsQuery(arg()), asList<std::int64_t>);
}

}  // namespace tarvolen::state
