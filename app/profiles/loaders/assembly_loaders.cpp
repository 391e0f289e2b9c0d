/*
 * Connects the state's loaders to the profiles' own work. useAssemblyLoaders hands over the
 * functions, and the state calls them later. A set-up run answers part of computeSetupState's
 * questions from values in the inputs and the rest from one-time database reads. A failed read or
 * parse leaves here as a thrown runtime_error with its text.
 */
#include "app/profiles/loaders/assembly_loaders.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/profiles/setup.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/override_state.h"

namespace tarvolen::profiles {

using models::List;
using state::stateDatabase;

namespace {

template <class T>
QCoro::Task<List<T>> queryOnce(database::Query<std::vector<T>> query) {
  auto rows = co_await query.get();
  if (!rows) throw std::runtime_error(rows.error().message);
  co_return List<T>(*rows);
}

// Takes the reader by value, so the coroutine frame owns a copy while the read is suspended.
QCoro::Task<models::VexloConfig> readVexloConfig(ProfileConfigReader read, std::int64_t profileId) {
  auto parsed = vexloConfigFromProfileConfig(co_await read(profileId));
  if (!parsed) throw std::runtime_error(parsed.error());
  co_return std::move(*parsed);
}

QCoro::Task<models::SetupState> setupStateOf(state::SetupStateInputs in, std::optional<std::int64_t> profileId) {
  SetupStateSources sources;
  // The inputs already belong to one profile, so the id passed in is ignored.
  sources.profile = [p = in.profile](std::int64_t) { return p; };
  sources.dns = in.dns;
  sources.overrideDns = in.overrideDns;
  sources.addedRulesStream = [r = in.streamedAddedRules](std::int64_t) { return r; };
  sources.queryAddedRules = [](std::int64_t id) {
    return queryOnce(stateDatabase().rulesDao().effectiveRulesQuery(id));
  };
  sources.queryCustomRules = [](std::int64_t id) {
    return queryOnce(stateDatabase().rulesDao().profileRulesQuery(id, models::RuleScene::custom));
  };
  sources.queryProxyGroups = [](std::int64_t id) {
    return queryOnce(stateDatabase().proxyGroupsDao().profileProxyGroupsQuery(id));
  };
  sources.script = [s = in.script](std::int64_t) { return s; };
  // Awaited here rather than returned, because `sources` lives in this frame and must last until
  // the computation ends.
  co_return co_await computeSetupState(sources, profileId);
}

}  // namespace

void useAssemblyLoaders(ProfileConfigReader readProfileConfig) {
  state::setVexloConfigLoader([read = std::move(readProfileConfig)](std::int64_t profileId) {
    return readVexloConfig(read, profileId);
  });
  state::setScriptLoader(state::loadScriptById);
  state::setSetupStateLoader(setupStateOf);
}

}  // namespace tarvolen::profiles
