// Bringing the running inbound entries and `tunnels` forwarders in line with a new configuration: what did
// not change keeps running with its connections, what changed is replaced, what is new is started.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/tunnel.h"

namespace korvel::listener {

using InboundListenerMap = std::map<std::string, std::shared_ptr<constant::InboundListener>>;

// Keeps a running entry whose settings equal the new one's; otherwise closes it and starts the new entry. A
// new entry that fails to listen is logged ("Listener %s listen err: %s"), closed, and leaves no entry under its
// name; the other entries are still patched. With dropOld, running entries whose names are gone are closed.
// Gives the failures of that patch, each in its log line's words and joined by "; ", so that the caller can
// answer them; none when every entry runs.
Error PatchInboundListeners(const InboundListenerMap& newListeners, constant::TunnelPtr tunnel, bool dropOld);

// Forwarders are told apart by network, address, target and proxy; unchanged ones keep running.
void PatchTunnel(const std::vector<Tunnel>& tunnels, constant::TunnelPtr tunnel);

}  // namespace korvel::listener
