// The methods of the core's pipe, one X(name) each, in the core's table order. The core's dispatcher holds one row
// per method and the application's ActionMethod is built from this list, so neither end can name a method the other
// lacks. A new method goes here, then into the dispatcher's table, which does not compile without its row.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#define TARVOLEN_CORE_ACTIONS(X) \
  X(initVexlo)                   \
  X(getIsInit)                   \
  X(getConfig)                   \
  X(validateConfig)              \
  X(setupConfig)                 \
  X(updateConfig)                \
  X(startListener)               \
  X(stopListener)                \
  X(getTunStatus)                \
  X(getProxies)                  \
  X(changeProxy)                 \
  X(getExternalProviders)        \
  X(getExternalProvider)         \
  X(updateExternalProvider)      \
  X(sideLoadExternalProvider)    \
  X(asyncTestDelay)              \
  X(getTraffic)                  \
  X(getTotalTraffic)             \
  X(getTrafficSnapshot)          \
  X(resetTraffic)                \
  X(getConnections)              \
  X(closeConnection)             \
  X(closeConnections)            \
  X(resetConnections)            \
  X(getMemory)                   \
  X(forceGc)                     \
  X(getCountryCode)              \
  X(updateGeoData)               \
  X(deleteFile)                  \
  X(shutdown)                    \
  X(startLog)                    \
  X(stopLog)                     \
  X(fetchSubscription)           \
  X(crash)

namespace tarvolen::ipc {

#define TARVOLEN_CORE_ACTION_VALUE(name) name,
enum class CoreAction : std::size_t {
  TARVOLEN_CORE_ACTIONS(TARVOLEN_CORE_ACTION_VALUE)
  // Not a method: how many there are.
  Count,
};
#undef TARVOLEN_CORE_ACTION_VALUE

inline constexpr std::size_t kCoreActionCount = static_cast<std::size_t>(CoreAction::Count);

#define TARVOLEN_CORE_ACTION_NAME(name) #name,
inline constexpr std::array<std::string_view, kCoreActionCount> kCoreActionNames{
    TARVOLEN_CORE_ACTIONS(TARVOLEN_CORE_ACTION_NAME)};
#undef TARVOLEN_CORE_ACTION_NAME

// The method's name on the pipe.
constexpr std::string_view coreActionName(CoreAction a) { return kCoreActionNames[static_cast<std::size_t>(a)]; }

}  // namespace tarvolen::ipc
