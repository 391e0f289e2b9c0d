// The accept loop shared by the SOCKS, HTTP and mixed ports.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/listener/config/config.h"

namespace korvel::listener {

// Serves one accepted client with the store that applies to it; the tunnel owns the client afterwards.
using ConnHandler = net::Task<void> (*)(net::ConnPtr, constant::TunnelPtr, AuthStorePtr, inbound::Additions);

// A client that has not finished its handshake (SOCKS greeting and request, the mixed port's first byte, an HTTP
// request head) this long after accept is closed; the handler clears the deadline when it hands the client on.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
std::chrono::steady_clock::duration HandshakeTimeout();
// Replaces the limit for later connections (tests).
void SetHandshakeTimeout(std::chrono::steady_clock::duration d);

// Accepts until closed is set and Accept fails. On a default listener, or one on the default store, a client must
// pass the LAN admission (others are closed at once) and skip-auth sources are served without users. Every client
// starts under the handshake deadline.
net::Task<void> AcceptAuthClients(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed, AuthServer cfg,
                                  constant::TunnelPtr tunnel, inbound::Additions additions, bool isDefault,
                                  ConnHandler handle);

}  // namespace korvel::listener
