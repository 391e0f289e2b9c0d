// What the override editors and the core set-up read of a profile: its kernel configuration, a script and its
// set-up inputs (through loaders the configuration assembly supplies), its overwrite type, the choices the editors
// offer and whether an edited entry still refers to existing names, and its live rule and group lists.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include <QCoro/QCoroTask>

#include "app/models/profile.h"
#include "app/state/container/family_arg.h"
#include "app/state/container/future_provider.h"
#include "app/state/container/stream.h"
#include "app/state/providers/view_state_records.h"

namespace tarvolen::state {

// The error of a provider whose loader was never supplied.
inline constexpr std::string_view kLoaderMissing = "not supported yet";

// What setupStateProvider watches before it calls its loader, so that a change of any of them recomputes it: the
// profile record, the patch's DNS block, the override-DNS flag, the profile's added-rules stream (unless custom)
// and, in script mode, the script's state.
struct SetupStateInputs {
  std::optional<models::Profile> profile;
  models::Dns dns;
  bool overrideDns = false;
  std::optional<models::List<models::Rule>> streamedAddedRules;  // none until the stream has delivered a list
  std::optional<models::Script> script;
};

using VexloConfigLoader = std::function<QCoro::Task<models::VexloConfig>(std::int64_t profileId)>;
using ScriptLoader = std::function<QCoro::Task<std::optional<models::Script>>(std::optional<std::int64_t> scriptId)>;
using SetupStateLoader =
    std::function<QCoro::Task<models::SetupState>(SetupStateInputs inputs, std::optional<std::int64_t> profileId)>;

// Empty loaders put the providers back to the "not supported yet" error. States already made keep their value.
void setVexloConfigLoader(VexloConfigLoader loader);
void setScriptLoader(ScriptLoader loader);
void setSetupStateLoader(SetupStateLoader loader);

// The configuration assembly's loaders are the profiles' (app/profiles/loaders: useAssemblyLoaders).

// The first item whose integer id equals `id`; none for no id or no match.
template <class T, class C>
std::optional<T> findItemById(const C& items, std::optional<std::int64_t> id) {
  if (!id) return std::nullopt;
  for (const auto& item : items)
    if (item.id == *id) return item;
  return std::nullopt;
}
// A script loader over the state's database: the stored scripts read once, then looked up by id.
QCoro::Task<std::optional<models::Script>> loadScriptById(std::optional<std::int64_t> scriptId);

// The editors' choices from a configuration (none while it holds no value) and the stored groups.
models::CustomOverwriteDate customOverwriteDateOf(const models::VexloConfig* config,
                                                  const models::List<models::ProxyGroup>& storedGroups);

// The added rules once: the stream's list when it holds data, else what `loader` reads.
QCoro::Task<models::List<models::Rule>> rulesValueOrLoad(const AsyncValue<models::List<models::Rule>>& value,
                                                         std::function<QCoro::Task<models::List<models::Rule>>()> loader);

using TargetKey = std::tuple<std::int64_t, std::optional<std::string>>;
// A list of names is taken as an object: the list the editor holds.
using NamesKey = std::tuple<std::int64_t, ObjectArg<models::List<std::string>>>;
using GroupKey = std::tuple<std::int64_t, models::ProxyGroup>;

extern const FutureProviderFamily<models::VexloConfig, std::int64_t> vexloConfigProvider;
extern const FutureProviderFamily<std::optional<models::Script>, std::optional<std::int64_t>> scriptProvider;
extern const FutureProviderFamily<models::SetupState, std::optional<std::int64_t>> setupStateProvider;
extern const ProviderFamily<models::OverwriteType, std::optional<std::int64_t>> overwriteTypeProvider;
extern const ProviderFamily<models::CustomOverwriteDate, std::int64_t> customOverwriteDateProvider;
extern const ProviderFamily<bool, TargetKey> customOverwriteTargetIsValidProvider;
extern const ProviderFamily<bool, TargetKey> customOverwriteProxyProviderIsValidProvider;
extern const ProviderFamily<bool, NamesKey> customOverwriteUseIsValidProvider;
extern const ProviderFamily<bool, NamesKey> customOverwriteProxiesIsValidProvider;
extern const ProviderFamily<bool, GroupKey> customOverwriteGroupIsValidProvider;
extern const StreamProviderFamily<models::List<models::Rule>, std::int64_t> addedRulesStreamProvider;
extern const StreamProviderFamily<std::int64_t, std::int64_t> customRulesCountProvider;
extern const StreamProviderFamily<std::int64_t, std::int64_t> proxyGroupsCountProvider;

}  // namespace tarvolen::state
