#include "app/state/providers/families.h"

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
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
