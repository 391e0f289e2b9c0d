// The kernel's DNS server on the DNS section's listen address, over UDP and TCP. Re-created on every apply of
// the DNS section: the same address keeps its sockets and only swaps the service.
#pragma once

#include <memory>
#include <string>

#include "korvel/common/base/runtime.h"
#include "korvel/component/resolver/relay.h"

namespace korvel::dns {

// Starts, keeps or stops the server. An empty address or no service stops it; a port that is empty or "0"
// leaves it off silently. A listener that failed to open is tried again by the next call with the same address.
void ReCreateServer(const std::string& addr, resolver::ServicePtr service);

// Ends once the read loops of every server stopped so far have let go of their sockets (they end on their own
// strands after ReCreateServer closed the sockets; ReCreateServer never waits for them).
runtime::Task<void> ServerStopped();

// The local addresses the server listens on now ("" for a listener that is not open); for tests and logs.
std::pair<std::string, std::string> ServerAddrs();

}  // namespace korvel::dns
