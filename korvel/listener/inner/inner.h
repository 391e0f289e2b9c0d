// Connections the kernel opens for itself (downloads, fallbacks of server protocols) that still obey the
// routing rules: one end of an in-memory pair goes to the tunnel as an Inner connection, the other to the caller.
#pragma once

#include <string>
#include <string_view>

#include "korvel/constant/iface/tunnel.h"

namespace korvel::listener::inner {

// "tunnel uninitialized": HandleTcp before New.
const Error& ErrTunnelUninitialized();

// Records the tunnel that later inner connections go to (none: they fail again).
void New(constant::TunnelPtr tunnel);
// The recorded tunnel, or none.
constant::TunnelPtr Tunnel();

// The caller's end of a stream to address ("host:port"), routed by the tunnel, or forced through the outbound
// named proxy when it is non-empty; callers pass Tunnel(). A failed dial behind it shows as a
// closed stream, not as an error here.
Result<net::ConnPtr> HandleTcp(constant::TunnelPtr tunnel, std::string_view address, std::string_view proxy = {});

}  // namespace korvel::listener::inner
