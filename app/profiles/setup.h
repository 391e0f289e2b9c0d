// What a set-up of the core needs besides the settings: the set-up state of a profile, the kernel configuration
// assembled from it, the parameters of the core's set-up and update actions, and a profile's configuration read
// back for the override editors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoro/QCoroTask>

#include "app/models/core_link.h"
#include "app/models/proxy_selection.h"
#include "app/profiles/config_assembly.h"
// The records header has aggregate initialisers that leave members to their defaults.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "app/models/view_state.h"
#pragma GCC diagnostic pop

namespace tarvolen::profiles {

using models::Map;

// The core's getConfig: the profile file's path in, the parsed map or the core's error text out. A call that got no
// reply yields an empty map.
using GetConfigFn = std::function<QCoro::Task<Result<json::object>>(std::string path)>;
// The core's "rule" key comes back as "rules".
QCoro::Task<Result<json::object>> getProfileConfig(const GetConfigFn& getConfig, std::string profilesPath,
                                                   std::int64_t profileId);

using SetupState = models::SetupState;

// What computeSetupState reads. The reactive reads are plain values taken at the call; the database reads are
// one-off queries.
struct SetupStateSources {
  std::function<std::optional<models::Profile>(std::int64_t)> profile;
  models::Dns dns;
  bool overrideDns = false;
  // The added-rules stream's current list, none while it has not delivered one.
  std::function<std::optional<List<models::Rule>>(std::int64_t)> addedRulesStream;
  std::function<QCoro::Task<List<models::Rule>>(std::int64_t)> queryAddedRules;
  std::function<QCoro::Task<List<models::Rule>>(std::int64_t)> queryCustomRules;
  std::function<QCoro::Task<List<models::ProxyGroup>>(std::int64_t)> queryProxyGroups;
  std::function<std::optional<models::Script>(std::int64_t)> script;
};

QCoro::Task<SetupState> computeSetupState(const SetupStateSources& sources, std::optional<std::int64_t> profileId);

using models::runtimeTun;

// The core's set-up and live-update records; their JSON forms are models::setupParamsToJson and
// models::updateParamsToJson.
using SetupParams = models::SetupParams;
using UpdateParams = models::UpdateParams;

SetupParams buildSetupParams(const Map<std::string, std::string>& selectedMap,
                             const std::optional<models::ChainProxyTarget>& target, const std::string& testUrl,
                             const models::NetworkProps& network);
UpdateParams updateParamsFromPatch(const models::PatchVexloConfig& patch);

// Everything assembleCoreConfig reads once at its start.
struct AssemblyInputs {
  std::string profilesPath;
  std::string scriptsPath;
  GetConfigFn getConfig;
  models::NetworkProps network;
  bool overrideDns = false;
  std::optional<models::ChainProxyTarget> chainTarget;
  std::string defaultUA;
};

// ("", "") without a profile id, and then the core is not asked.
QCoro::Task<Result<AssembledConfig>> assembleCoreConfig(AssemblyInputs inputs, models::PatchVexloConfig patch,
                                                        SetupState setupState);

// A profile's configuration (its rule lines under "rules") read as a VexloConfig with its proxy type map.
Result<models::VexloConfig> vexloConfigFromProfileConfig(json::object config);
QCoro::Task<Result<models::VexloConfig>> loadVexloConfig(GetConfigFn getConfig, std::string profilesPath,
                                                         std::int64_t profileId);

}  // namespace tarvolen::profiles
