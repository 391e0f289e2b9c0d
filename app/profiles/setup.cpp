/*
 * Gathers what the core needs for one profile and turns it into a finished configuration.
 * computeSetupState picks the rules, groups or script that fit the profile's overwrite type;
 * assembleCoreConfig reads the profile through the core's getConfig, runs the script over it if
 * there is one, and hands the whole to makeRealProfile on a pool thread. The set-up and update
 * records are built beside this path from settings alone. Failures of the core and of the script
 * travel as the unexpected side of Result, and the step that meets one returns early with its
 * text.
 */
#include "app/profiles/setup.h"

#include <QCoro/QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include "app/profiles/override_script.h"

namespace tarvolen::profiles {

QCoro::Task<Result<json::object>> getProfileConfig(const GetConfigFn& getConfig, std::string profilesPath,
                                                   std::int64_t profileId) {
  auto reply = co_await getConfig(profileFilePath(profilesPath, profileId));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  json::object config = std::move(*reply);
  // A profile without "rule" still gets a "rules" key holding null; vexloConfigFromProfileConfig
  // drops that null again before it parses.
  json::value rules = nullptr;
  // The value is copied out before "rules" is written, because an insertion may move the object's
  // storage and leave this pointer dangling.
  if (auto* rule = config.if_contains("rule")) rules = *rule;
  config["rules"] = std::move(rules);
  config.erase("rule");
  co_return config;
}

// The sources are held by reference across the awaits, so the caller keeps them alive until the
// task ends.
QCoro::Task<SetupState> computeSetupState(const SetupStateSources& sources, std::optional<std::int64_t> profileId) {
  SetupState state;
  state.profileId = profileId;
  std::optional<models::Profile> profile;
  if (profileId && sources.profile) profile = sources.profile(*profileId);
  if (profile) {
    state.overwriteType = profile->overwriteType;
    if (profile->lastUpdateDate) state.profileLastUpdateDate = profile->lastUpdateDate->millisecondsSinceEpoch();
  }
  state.dns = sources.dns;
  state.overrideDns = sources.overrideDns;
  if (!profileId) co_return state;
  const auto id = *profileId;
  // A list the stream has delivered is taken even when it is empty; the database is asked only
  // while the stream has delivered nothing.
  if (state.overwriteType != models::OverwriteType::custom) {
    std::optional<List<models::Rule>> streamed;
    if (sources.addedRulesStream) streamed = sources.addedRulesStream(id);
    if (streamed)
      state.addedRules = *streamed;
    else if (sources.queryAddedRules)
      state.addedRules = co_await sources.queryAddedRules(id);
  }
  if (state.overwriteType == models::OverwriteType::script && profile && profile->scriptId && sources.script)
    state.script = sources.script(*profile->scriptId);
  if (state.overwriteType == models::OverwriteType::custom) {
    if (sources.queryCustomRules) state.rules = co_await sources.queryCustomRules(id);
    if (sources.queryProxyGroups) state.proxyGroups = co_await sources.queryProxyGroups(id);
  }
  co_return state;
}

SetupParams buildSetupParams(const Map<std::string, std::string>& selectedMap,
                             const std::optional<models::ChainProxyTarget>& target, const std::string& testUrl,
                             const models::NetworkProps& network) {
  SetupParams p;
  auto entries = selectedMap.entries();
  // The two entries join the chain: for group "Auto" and node "A", kNodeHopGroup selects "A" and
  // "Auto" selects kUserExitProxy. Without a target the chain fields keep their defaults, whatever
  // the network settings say.
  if (target) {
    entries.emplace_back(std::string(kNodeHopGroup), target->nodeName);
    entries.emplace_back(target->groupName, std::string(kUserExitProxy));
    p.chainProxy = network.chainProxy;
    p.chainProxyGroupName = target->groupName;
    p.chainProxyNodeName = target->nodeName;
  }
  p.selectedMap = Map<std::string, std::string>(std::move(entries));
  p.testUrl = testUrl;
  p.dnsHijackProtection = network.dnsHijackProtection;
  return p;
}

UpdateParams updateParamsFromPatch(const models::PatchVexloConfig& patch) {
  UpdateParams u;
  // The tun settings pass through runtimeTun here as in assembleCoreConfig, so a live update and a
  // full set-up send the same form.
  u.tun = runtimeTun(patch.tun);
  u.mixedPort = patch.mixedPort;
  u.allowLan = patch.allowLan;
  u.findProcessMode = patch.findProcessMode;
  u.mode = patch.mode;
  u.logLevel = patch.logLevel;
  u.ipv6 = patch.ipv6;
  u.tcpConcurrent = patch.tcpConcurrent;
  u.externalController = patch.externalController;
  u.unifiedDelay = patch.unifiedDelay;
  u.geoAutoUpdate = patch.geoAutoUpdate;
  u.geoUpdateInterval = patch.geoUpdateInterval;
  return u;
}

QCoro::Task<Result<AssembledConfig>> assembleCoreConfig(AssemblyInputs inputs, models::PatchVexloConfig patch,
                                                        SetupState setupState) {
  if (!setupState.profileId) co_return AssembledConfig{};
  const auto profileId = *setupState.profileId;
  auto raw = co_await getProfileConfig(inputs.getConfig, inputs.profilesPath, profileId);
  if (!raw) co_return std::unexpected(std::move(raw.error()));

  MakeRealProfileState state;
  std::optional<std::string> scriptText;
  // Only the fields of the chosen type are filled, so a list that setupState holds for another
  // type has no effect.
  switch (setupState.overwriteType) {
    case models::OverwriteType::standard:
      state.addedRules = setupState.addedRules;
      break;
    case models::OverwriteType::script:
      state.addedRules = setupState.addedRules;
      if (setupState.script) scriptText = readScriptText(inputs.scriptsPath, setupState.script->id);
      break;
    case models::OverwriteType::custom:
      state.proxyGroups = setupState.proxyGroups;
      state.rules = setupState.rules;
      break;
  }
  patch.tun = runtimeTun(patch.tun);
  json::object config = std::move(*raw);
  // The lambda takes copies of the text and the map, so the other thread shares no data with this
  // coroutine. Empty text leaves the profile's map as it was read.
  if (scriptText && !scriptText->empty()) {
    // The engine blocks while it runs; it gets a thread of its own and a time limit.
    auto run = QtConcurrent::run([text = *scriptText, config] { return runOverrideScript(text, config); });
    auto scripted = co_await run;
    if (!scripted) co_return std::unexpected(std::move(scripted.error()));
    config = std::move(*scripted);
  }
  state.profilesPath = inputs.profilesPath;
  state.profileId = profileId;
  // From here on the script's result stands in for the profile's own map, so the settings below
  // are combined with what the script returned.
  state.rawConfig = std::move(config);
  state.realPatchConfig = std::move(patch);
  state.overrideDns = inputs.overrideDns;
  state.appendSystemDns = inputs.network.appendSystemDns;
  state.dnsHijackProtection = inputs.network.dnsHijackProtection;
  state.defaultUA = inputs.defaultUA;
  state.chainProxy = inputs.network.chainProxy;
  if (inputs.chainTarget) {
    state.chainProxyGroupName = inputs.chainTarget->groupName;
    state.chainProxyNodeName = inputs.chainTarget->nodeName;
  }
  auto built = QtConcurrent::run([s = std::move(state)] { return makeRealProfile(s); });
  co_return co_await built;
}

Result<models::VexloConfig> vexloConfigFromProfileConfig(json::object read) {
  if (auto* rules = read.if_contains("rules"); rules && rules->is_null()) read.erase("rules");
  auto parsed = models::vexloConfigFromJson(read);
  if (!parsed) return std::unexpected(parsed.error().text());
  std::vector<std::pair<std::string, std::string>> types;
  // Proxies and groups share one map from name to type, with the groups entered after the proxies.
  for (const auto& p : parsed->proxies) types.emplace_back(p.name, p.type);
  for (const auto& g : parsed->proxyGroups)
    types.emplace_back(g.name, std::string(models::groupTypeKernelText(g.type)));
  return parsed->copyWith(&models::VexloConfig::proxyTypeMap, Map<std::string, std::string>(std::move(types)));
}

QCoro::Task<Result<models::VexloConfig>> loadVexloConfig(GetConfigFn getConfig, std::string profilesPath,
                                                         std::int64_t profileId) {
  auto config = co_await getProfileConfig(getConfig, profilesPath, profileId);
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return vexloConfigFromProfileConfig(std::move(*config));
}

}  // namespace tarvolen::profiles
