/*
 * Checks the proxy named by each tunnel against the known proxies and returns the list unchanged,
 * or fails at the first unknown name.
 */
#include "korvel/common/base/format.h"
#include "korvel/config/inbound.h"
#include "korvel/listener/config/tunnel.h"

namespace korvel::config {

Result<std::vector<listener::Tunnel>> parseTunnels(const std::vector<listener::Tunnel>& tunnels,
                                                   const ProxyMap& proxies) {
  for (const auto& t : tunnels) {
    // An empty name passes unchecked.
    if (!t.Proxy.empty() && !proxies.contains(t.Proxy)) return Fail(Errorf("tunnel proxy %s not found", t.Proxy));
  }
  return tunnels;
}

}  // namespace korvel::config
