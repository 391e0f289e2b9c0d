// The data records of "setupConfig" and "updateConfig", decoded by the pipe's rules (unknown keys ignored, keys
// matched regardless of case, absent or null keys left unchanged, a value of the wrong type fails).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/records.h"
#include "korvel/common/base/addr.h"
#include "korvel/component/process/process.h"
#include "korvel/constant/tun.h"
#include "korvel/log/level.h"
#include "korvel/tunnel/tunnel.h"

namespace tarvolen::core {

// The delay tests' URL when a set-up names none.
inline constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";
// kDefaultTestURL, or "TARVOLEN_DEFAULT_TEST_URL" of the environment when set and not empty (tests point it at
// loopback). Read once, at start.
const std::string& defaultTestURL();

struct SetupParams {
  std::map<std::string, std::string> selectedMap;  // "selected-map": group → member
  std::string testURL = defaultTestURL();         // "test-url"
};

// The "tun" object of an update: enable always, the rest only when given.
struct TunSchema {
  bool enable = false;
  std::optional<std::string> device;
  std::optional<korvel::constant::TUNStack> stack;
  std::optional<std::vector<std::string>> dnsHijack;
  std::optional<bool> autoRoute, autoDetectInterface, strictRoute;
  std::optional<std::vector<korvel::Prefix>> routeAddress;
};

// The ranges of the update's integers: a port, and an interval in hours of at least one and at most ten years
// (the updater's clock adds it to the present).
inline constexpr std::int64_t kMaxPort = 65535;
inline constexpr std::int64_t kMaxGeoUpdateInterval = 87600;

struct UpdateParams {
  std::optional<TunSchema> tun;
  std::optional<bool> allowLan;
  std::optional<std::int64_t> mixedPort;
  std::optional<korvel::process::FindProcessMode> findProcessMode;
  std::optional<korvel::tunnel::TunnelMode> mode;
  std::optional<korvel::log::LogLevel> logLevel;
  std::optional<bool> ipv6, sniffing, tcpConcurrent;
  std::optional<std::string> externalController, interfaceName;
  std::optional<std::string> secret;  // the controller's
  std::optional<bool> unifiedDelay, geoAutoUpdate;
  std::optional<std::int64_t> geoUpdateInterval;
};

// Numbers inside the selected map's values are taken as their decimal text.
Result<SetupParams> decodeSetupParams(std::string_view text);
// Enumerations are matched regardless of case; an unknown name, or an integer out of its range, fails the whole
// record.
Result<UpdateParams> decodeUpdateParams(std::string_view text);

}  // namespace tarvolen::core
