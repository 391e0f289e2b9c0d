/*
 * Supplies the data behind a profile's overwrite settings: its loaded config, script, setup state,
 * stored rules and counts, and checks on names used in custom overwrites. Three loaders are
 * injected through setters and must be set before their providers are read, or those providers
 * throw. The config and the stored proxy groups flow into customOverwriteDateProvider, and the
 * validity providers each watch a single yes-or-no answer drawn from it.
 */
#include "app/state/providers/override_state.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/database/proxy_groups_dao.h"
#include "app/database/rules_dao.h"
#include "app/database/scripts_dao.h"
#include "app/state/providers/database_access.h"
#include "app/state/providers/families.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using L = Lifetime;
using models::CustomOverwriteDate;
using models::List;
using models::ProxyGroup;
using models::Set;
using models::VexloConfig;

namespace {

// A function-local static is built on first use, so setting a loader does not depend on the order
// in which global objects are initialized. It holds an empty function until its setter runs.
VexloConfigLoader& vexloConfigLoader() {
  static VexloConfigLoader loader;
  return loader;
}
ScriptLoader& scriptLoader() {
  static ScriptLoader loader;
  return loader;
}
SetupStateLoader& setupStateLoader() {
  static SetupStateLoader loader;
  return loader;
}

[[noreturn]] void loaderMissing() { throw std::runtime_error(std::string(kLoaderMissing)); }

// An empty list passes, and one unknown name is enough to fail the whole list.
bool containsAll(const Set<std::string>& set, const List<std::string>& names) {
  for (const auto& n : names)
    if (!set.contains(n)) return false;
  return true;
}

// Selecting the test's bool instead of the whole record means a validity provider is affected only
// when its answer flips, not when unrelated names come or go.
template <class F>
bool watchTest(Ref& ref, std::int64_t profileId, F test) {
  return ref.watch(customOverwriteDateProvider(profileId).select(std::move(test)));
}

}  // namespace

void setVexloConfigLoader(VexloConfigLoader loader) { vexloConfigLoader() = std::move(loader); }
void setScriptLoader(ScriptLoader loader) { scriptLoader() = std::move(loader); }
void setSetupStateLoader(SetupStateLoader loader) { setupStateLoader() = std::move(loader); }

QCoro::Task<std::optional<models::Script>> loadScriptById(std::optional<std::int64_t> scriptId) {
  if (!scriptId) co_return std::nullopt;
  auto scripts = co_await stateDatabase().scriptsDao().selectScripts().get();
  // A database error is turned into an exception here, so callers can tell it apart from the empty
  // result for a missing id.
  if (!scripts) throw std::runtime_error(scripts.error().message);
  co_return findItemById<models::Script>(*scripts, scriptId);
}

// Collects the names a rule may point to. With proxy p1 and group g2 in the config and a stored
// group g1, the targets are DIRECT, REJECT, p1, g1 and g2, while proxyGroups holds only g1. A null
// config still leaves the two built-in targets and the stored groups.
CustomOverwriteDate customOverwriteDateOf(const VexloConfig* config, const List<ProxyGroup>& storedGroups) {
  CustomOverwriteDate out;
  std::vector<std::string> targets{std::string(models::valueName(models::RuleTarget::DIRECT)),
                                   std::string(models::valueName(models::RuleTarget::REJECT))};
  if (config) {
    out.proxies = config->proxies;
    out.proxyProviders = Set<std::string>(config->proxyProviders.items());
    out.subRules = Set<std::string>(config->subRules.items());
    for (const auto& p : config->proxies) targets.push_back(p.name);
  }
  out.proxyGroups = storedGroups;
  for (const auto& g : storedGroups) targets.push_back(g.name);
  if (config)
    for (const auto& g : config->proxyGroups) targets.push_back(g.name);
  out.ruleTargets = Set<std::string>(std::move(targets));
  return out;
}

QCoro::Task<List<models::Rule>> rulesValueOrLoad(const AsyncValue<List<models::Rule>>& value,
                                                 std::function<QCoro::Task<List<models::Rule>>()> loader) {
  // Data already present is returned without calling the loader, so the loader's cost falls only
  // on a value that has none yet.
  if (value.hasData()) co_return *value.valueOrNull();
  co_return co_await loader();
}

const FutureProviderFamily<VexloConfig, std::int64_t> vexloConfigProvider(
    "vexloConfigProvider", L::released, [](Ref&, const std::int64_t& id) -> QCoro::Task<VexloConfig> {
      // The loader is copied into the coroutine frame, so replacing the static one during the wait
      // does not destroy the function that is still being awaited. The other two loader providers
      // do the same.
      auto loader = vexloConfigLoader();
      if (!loader) loaderMissing();
      co_return co_await loader(id);
    });

const FutureProviderFamily<std::optional<models::Script>, std::optional<std::int64_t>> scriptProvider(
    "scriptProvider", L::released,
    [](Ref&, const std::optional<std::int64_t>& id) -> QCoro::Task<std::optional<models::Script>> {
      auto loader = scriptLoader();
      if (!loader) loaderMissing();
      co_return co_await loader(id);
    });

const FutureProviderFamily<models::SetupState, std::optional<std::int64_t>> setupStateProvider(
    "setupStateProvider", L::kept,
    [](Ref& ref, const std::optional<std::int64_t>& id) -> QCoro::Task<models::SetupState> {
      auto loader = setupStateLoader();
      if (!loader) loaderMissing();
      // Everything watched is read here, before the first wait: the Ref is valid only until then.
      SetupStateInputs in;
      in.profile = ref.watch(profileProvider(id));
      in.dns = ref.watch(patchVexloConfigProvider.select([](const models::PatchVexloConfig& p) { return p.dns; }));
      in.overrideDns = ref.watch(overrideDnsProvider);
      // A missing profile is treated as standard.
      const auto type = in.profile ? in.profile->overwriteType : models::OverwriteType::standard;
      // Custom profiles do not watch the added rules, so edits to those rules do not make their
      // setup state run again.
      if (id && type != models::OverwriteType::custom) {
        const auto streamed = ref.watch(addedRulesStreamProvider(*id));
        // While the stream has no value yet, the field keeps its initial state and the loader runs
        // without waiting. The watch makes the provider run again once rules arrive.
        if (const auto* rules = streamed.valueOrNull()) in.streamedAddedRules = *rules;
      }
      // in.profile can be dereferenced here because the type is script only when it was read from
      // an existing profile.
      if (id && type == models::OverwriteType::script && in.profile->scriptId) {
        const auto script = ref.watch(scriptProvider(in.profile->scriptId));
        if (const auto* value = script.valueOrNull()) in.script = *value;
      }
      co_return co_await loader(std::move(in), id);
    });

const ProviderFamily<models::OverwriteType, std::optional<std::int64_t>> overwriteTypeProvider(
    "overwriteTypeProvider", L::released, [](Ref& ref, const std::optional<std::int64_t>& id) {
      return ref.watch(profileProvider(id).select([](const std::optional<models::Profile>& p) {
        return p ? p->overwriteType : models::OverwriteType::standard;
      }));
    });

const ProviderFamily<CustomOverwriteDate, std::int64_t> customOverwriteDateProvider(
    "customOverwriteDateProvider", L::released, [](Ref& ref, const std::int64_t& id) {
      // The config is watched by field, so a change elsewhere in it does not rebuild this record.
      // Until the config has a value its lists count as empty, which leaves DIRECT, REJECT and the
      // stored groups as the only rule targets.
      const auto [proxies, subRules, proxyProviders] =
          ref.watch(vexloConfigProvider(id).select([](const AsyncValue<VexloConfig>& v) {
            const auto* c = v.valueOrNull();
            return c ? std::make_tuple(c->proxies, c->subRules, c->proxyProviders)
                     : std::make_tuple(List<models::Proxy>{}, List<std::string>{}, List<std::string>{});
          }));
      const auto stored = ref.watch(proxyGroupsProvider(id).select([](const AsyncValue<List<ProxyGroup>>& v) {
        const auto* l = v.valueOrNull();
        return l ? *l : List<ProxyGroup>{};
      }));
      const auto configGroups = ref.watch(vexloConfigProvider(id).select([](const AsyncValue<VexloConfig>& v) {
        const auto* c = v.valueOrNull();
        return c ? c->proxyGroups : List<ProxyGroup>{};
      }));
      // Only these four fields are filled in, because customOverwriteDateOf reads no others.
      VexloConfig config;
      config.proxies = proxies;
      config.subRules = subRules;
      config.proxyProviders = proxyProviders;
      config.proxyGroups = configGroups;
      return customOverwriteDateOf(&config, stored);
    });

const ProviderFamily<bool, TargetKey> customOverwriteTargetIsValidProvider(
    "customOverwriteTargetIsValidProvider", L::released, [](Ref& ref, const TargetKey& key) {
      const auto& [id, name] = key;
      // An absent name is invalid, not ignored. The name is copied into the selector because `key`
      // is only a reference.
      return watchTest(ref, id, [name = name](const CustomOverwriteDate& d) { return name && d.ruleTargets.contains(*name); });
    });

const ProviderFamily<bool, TargetKey> customOverwriteProxyProviderIsValidProvider(
    "customOverwriteProxyProviderIsValidProvider", L::released, [](Ref& ref, const TargetKey& key) {
      const auto& [id, name] = key;
      return watchTest(ref, id,
                       [name = name](const CustomOverwriteDate& d) { return name && d.proxyProviders.contains(*name); });
    });

const ProviderFamily<bool, NamesKey> customOverwriteUseIsValidProvider(
    "customOverwriteUseIsValidProvider", L::released, [](Ref& ref, const NamesKey& key) {
      const auto& [id, names] = key;
      return watchTest(ref, id,
                       [names = names](const CustomOverwriteDate& d) { return containsAll(d.proxyProviders, names.value()); });
    });

const ProviderFamily<bool, NamesKey> customOverwriteProxiesIsValidProvider(
    "customOverwriteProxiesIsValidProvider", L::released, [](Ref& ref, const NamesKey& key) {
      const auto& [id, names] = key;
      // Members are checked against the rule targets, so a group may list DIRECT, REJECT, a proxy
      // or another group. Provider names would fail here; they belong to the check on `use`.
      return watchTest(ref, id,
                       [names = names](const CustomOverwriteDate& d) { return containsAll(d.ruleTargets, names.value()); });
    });

const ProviderFamily<bool, GroupKey> customOverwriteGroupIsValidProvider(
    "customOverwriteGroupIsValidProvider", L::released, [](Ref& ref, const GroupKey& key) {
      const auto& [id, group] = key;
      // Both halves must hold: `proxies` against the rule targets and `use` against the proxy
      // providers. An absent list counts as empty and passes, so a group with neither is valid.
      return watchTest(ref, id, [group = group](const CustomOverwriteDate& d) {
        return containsAll(d.ruleTargets, group.proxies.value_or(List<std::string>{})) &&
               containsAll(d.proxyProviders, group.use.value_or(List<std::string>{}));
      });
    });

const StreamProviderFamily<List<models::Rule>, std::int64_t> addedRulesStreamProvider(
    "addedRulesStreamProvider", L::released,
    [](Ref&, const std::int64_t& id) {
      // The rows are wrapped in the shared List type, the form in which setupStateProvider takes
      // them over as streamedAddedRules.
      return queryStream(stateDatabase().rulesDao().effectiveRulesQuery(id),
                         [](const std::vector<models::Rule>& rows) { return List<models::Rule>(rows); });
    },
    ChangeRule::elementWise);

const StreamProviderFamily<std::int64_t, std::int64_t> customRulesCountProvider(
    "customRulesCountProvider", L::released, [](Ref&, const std::int64_t& id) {
      // The query yields the number itself, so the mapping passes it through and no rules are
      // loaded just to be counted.
      return queryStream(stateDatabase().rulesDao().customRuleCountQuery(id), [](const std::int64_t& n) { return n; });
    });

const StreamProviderFamily<std::int64_t, std::int64_t> proxyGroupsCountProvider(
    "proxyGroupsCountProvider", L::released, [](Ref&, const std::int64_t& id) {
      return queryStream(stateDatabase().proxyGroupsDao().proxyGroupCountQuery(id),
                         [](const std::int64_t& n) { return n; });
    });

}  // namespace tarvolen::state
