// What a set-up of the core needs besides the settings: the set-up state of a profile, the kernel configuration
// assembled from it, the parameters of the core's set-up and update actions, and a profile's configuration read
// back for the override editors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "app/models/core_link.h"
#include "app/models/proxy_selection.h"
#include "app/profiles/config_assembly.h"

namespace tarvolen::profiles {

using models::Map;

struct SetupState {
  std::optional<std::int64_t> profileId;
  std::optional<std::int64_t> profileLastUpdateDate;  // ms since the epoch
  models::OverwriteType overwriteType = models::OverwriteType::standard;
  List<models::Rule> rules;
  List<models::ProxyGroup> proxyGroups;
  List<models::Rule> addedRules;
  std::optional<models::Script> script;
  bool overrideDns = false;
  models::Dns dns;

  TV_RECORD(SetupState, TV_FIELD(profileId), TV_FIELD(profileLastUpdateDate), TV_FIELD(overwriteType),
            TV_FIELD(rules), TV_FIELD(proxyGroups), TV_FIELD(addedRules), TV_FIELD(script), TV_FIELD(overrideDns),
            TV_FIELD(dns))
};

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

// The TUN block the core may use: the brand device, its own routes and the kernel's defaults for the rest.
models::Tun runtimeTun(const models::Tun& tun);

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

QCoro::Task<Result<models::VexloConfig>> loadVexloConfig(GetConfigFn getConfig, std::string profilesPath,
                                                         std::int64_t profileId);

}  // namespace tarvolen::profiles
