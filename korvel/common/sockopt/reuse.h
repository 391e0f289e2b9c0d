// Address reuse on sockets, so that a UDP listener can be re-created on a port that is still bound.
#pragma once

#include "korvel/common/net/conn.h"
#include "korvel/common/net/socket.h"

namespace korvel::sockopt {

// Sets SO_REUSEADDR through the socket's raw access.
Error RawConnReuseaddr(net::RawConn& rc);
// A connection without raw socket access is left alone (no error). Callers log a failure as a warning
// ("Failed to Reuse UDP Address: %s") and keep the listener.
Error UDPReuseaddr(net::PacketConn& pc);

}  // namespace korvel::sockopt
