// The DNS part of an apply: resolvers, enhancer, service and server from the parsed dns block.
#pragma once

namespace korvel::config {
struct DNS;
}

namespace korvel::hub::executor {

// dns absent or disabled: every resolver-side slot is cleared and the server stops. ipv6 is the general switch.
void updateDNS(const config::DNS* dns, bool ipv6);

}  // namespace korvel::hub::executor
