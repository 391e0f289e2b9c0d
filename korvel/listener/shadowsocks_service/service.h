// The Shadowsocks server for every method: "none", the AEAD methods and the 2022 methods run on the engine's
// server side; any other name goes to the server of the kernel's own suite.
#pragma once

#include <memory>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"

namespace korvel::listener::shadowsocks_service {

// Without additions the connections are named "DEFAULT-SHADOWSOCKS". An enabled "shadow-tls" block puts the
// ShadowTLS front before the server; its faults (version, handshake server) fail the start.
Result<std::shared_ptr<constant::MultiAddrListener>> New(const config::ShadowsocksServer& cfg,
                                                         constant::TunnelPtr tunnel,
                                                         inbound::Additions additions = {});

// Whether the engine serves the method (else the kernel's own suite does).
bool EngineMethod(std::string_view name);

}  // namespace korvel::listener::shadowsocks_service
