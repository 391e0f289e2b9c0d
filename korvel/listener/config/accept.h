// The accept loop shared by the SOCKS, HTTP and mixed ports.
#pragma once

#include <atomic>
#include <memory>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/listener/config/config.h"

namespace korvel::listener {

// Serves one accepted client with the store that applies to it; the tunnel owns the client afterwards.
using ConnHandler = net::Task<void> (*)(net::ConnPtr, constant::TunnelPtr, AuthStorePtr, inbound::Additions);

// Accepts until closed is set and Accept fails. On a default listener, or one on the default store, a client must
// pass the LAN admission (others are closed at once) and skip-auth sources are served without users.
net::Task<void> AcceptAuthClients(net::ListenerPtr l, std::shared_ptr<std::atomic<bool>> closed, AuthServer cfg,
                                  constant::TunnelPtr tunnel, inbound::Additions additions, bool isDefault,
                                  ConnHandler handle);

}  // namespace korvel::listener
