/*
 * Starts lwIP's thread exactly once per process, even with concurrent callers, and wraps its core
 * mutex in a scope.
 */
#include "korvel/component/netstack/lwip.h"

#include <mutex>

extern "C" {
#include <lwip/tcpip.h>
}

namespace korvel::netstack {

void StartLwip() {
  static std::once_flag once;
  std::call_once(once, [] { tcpip_init(nullptr, nullptr); });
}

CoreLock::CoreLock() { LOCK_TCPIP_CORE(); }
CoreLock::~CoreLock() { UNLOCK_TCPIP_CORE(); }

}  // namespace korvel::netstack
