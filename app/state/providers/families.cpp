#include "app/state/providers/families.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include <QString>
#include <QVariant>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/database/row_mappings.h"
#include "app/state/container/run_with_rollback.h"
#include "app/state/providers/database_access.h"

namespace tarvolen::state {

using L = Lifetime;
using models::List;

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
template <class T>
List<T> asList(const std::vector<T>& rows) {
  return List<T>(rows);
}
}  // namespace

Stream<List<models::Script>> ScriptsNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().scriptsDao().selectScripts(), asList<models::Script>);
}

ScriptList ScriptsNotifier::scriptsOrEmpty() const {
  const auto* list = state().valueOrNull();
  return list ? *list : ScriptList();
}

bool ScriptsNotifier::hasScriptNamed(const std::string& label) const {
  const auto* list = state().valueOrNull();
  if (!list) return false;
  return std::any_of(list->begin(), list->end(), [&](const models::Script& s) { return s.label == label; });
}

void ScriptsNotifier::setScriptsState(const ScriptList& scripts) {
  setState(AsyncValue<ScriptList>::data(scripts));
}

std::function<void(const ScriptList&)> ScriptsNotifier::rollbackTo() {
  // A rollback may run after the notifier was released or made again: then the table's list stands.
  std::weak_ptr<ScriptsNotifier> weak = self(this);
  return [weak](const ScriptList& previous) {
    if (auto me = weak.lock(); me && me->isLive()) me->setScriptsState(previous);
  };
}

QCoro::Task<database::DbResult<std::int64_t>> ScriptsNotifier::upsertScript(models::Script script) {
  const ScriptList previous = scriptsOrEmpty();
  std::vector<models::Script> next = previous.items();
  auto it = std::find_if(next.begin(), next.end(), [&](const models::Script& s) { return s.id == script.id; });
  if (it != next.end())
    *it = script;
  else
    next.push_back(script);
  setScriptsState(ScriptList(std::move(next)));
  auto rollback = rollbackTo();
  auto& db = stateDatabase();
  co_return co_await runWithRollback<database::DbResult<std::int64_t>, ScriptList>(
      db.insertRow(db.scripts(), database::scriptToCompanion(script)), std::move(rollback), previous);
}

QCoro::Task<database::DbResult<std::int64_t>> ScriptsNotifier::removeScript(std::int64_t id) {
  const ScriptList previous = scriptsOrEmpty();
  std::vector<models::Script> rest;
  for (const auto& s : previous)
    if (s.id != id) rest.push_back(s);
  setScriptsState(ScriptList(std::move(rest)));
  auto rollback = rollbackTo();
  database::Filter byId{QStringLiteral("id = ?"), {QVariant(static_cast<qlonglong>(id))}};
  co_return co_await runWithRollback<database::DbResult<std::int64_t>, ScriptList>(
      stateDatabase().deleteRowsWhere(database::tables::scripts(), std::move(byId)), std::move(rollback), previous);
}

Stream<List<models::Rule>> GlobalRulesNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().rulesDao().profileRulesQuery(), asList<models::Rule>);
}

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

Stream<List<std::int64_t>> ProfileDisabledRuleIdsNotifier::streamBuild(Ref&) {
  return queryStream(stateDatabase().rulesDao().disabledRuleIdsQuery(arg()), asList<std::int64_t>);
}

}  // namespace tarvolen::state
