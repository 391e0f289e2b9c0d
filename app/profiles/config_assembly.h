// The kernel configuration the core loads: the profile's parsed configuration with the user's settings, the
// override, the network settings and the chain proxy laid over it, as YAML text with its change key.
#pragma once

#include <cstdint>
#include <expected>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/patch.h"
#include "app/models/profile.h"
#include "app/models/settings.h"

namespace tarvolen::profiles {

namespace json = boost::json;
using models::List;

inline constexpr std::string_view kUserExitProxy = "__DRAVO_USER_EXIT__";
inline constexpr std::string_view kNodeHopGroup = "__DRAVO_NODE_HOP__";

// Failures of the assembly carry the text shown to the user (the core's error, a script's error, a bad rule line).
template <class T>
using Result = std::expected<T, std::string>;

struct MakeRealProfileState {
  std::string profilesPath;
  std::int64_t profileId = 0;
  json::object rawConfig;
  models::PatchVexloConfig realPatchConfig;
  bool overrideDns = false;
  bool appendSystemDns = false;
  bool dnsHijackProtection = false;
  List<models::ProxyGroup> proxyGroups;
  List<models::Rule> rules;
  List<models::Rule> addedRules;
  std::string defaultUA;
  models::ChainProxyProps chainProxy;
  std::string chainProxyGroupName;
  std::string chainProxyNodeName;
};

struct AssembledConfig {
  std::string configText;
  std::string changeKey;
  friend bool operator==(const AssembledConfig&, const AssembledConfig&) = default;
};

// The assembled configuration map before it is written as text.
Result<json::object> buildRealProfileMap(const MakeRealProfileState& state);
// Pure: the same state gives the same bytes.
Result<AssembledConfig> makeRealProfile(const MakeRealProfileState& state);
// makeRealProfile on a thread of its own; the state is moved there, nothing is shared.
std::future<Result<AssembledConfig>> makeRealProfileInWorker(MakeRealProfileState state);

std::string toYamlText(const json::object& map);
// One text exactly as toYamlText writes a string value (quoting and escapes included).
std::string yamlStringText(const std::string& text);
std::string md5Hex(std::string_view text);

enum class ProviderKind { proxies, rules };
std::string providerFilePath(std::string_view profilesPath, std::int64_t profileId, ProviderKind kind,
                             std::string_view url);

bool isChainProxyValid(const models::ChainProxyProps& chainProxy);
void addChainProxyGroups(json::object& cfg, const models::ChainProxyProps& chainProxy, std::string_view groupName,
                         std::string_view nodeName);
void applyDnsHijackProtection(json::object& cfg);
json::array cleanDnsServers(const json::value& value, bool requireIpHost = false);
json::object cleanNameserverPolicy(const json::value& value);
bool isEncryptedDnsServer(std::string_view text, bool requireIpHost);

// "config.yaml" in the kernel's home directory, which the set-up writes the text to.
std::string configYamlPath(std::string_view homeDir);
// The profile file "<id>.yaml" in the profiles folder.
std::string profileFilePath(std::string_view profilesPath, std::int64_t profileId);

}  // namespace tarvolen::profiles
