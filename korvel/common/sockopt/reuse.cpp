/*
 * Sets address reuse on a socket's descriptor from within its raw-access callback; the setter's
 * own error goes before an access error.
 */
#include "korvel/common/sockopt/reuse.h"

#include "platform/net/socket.h"

namespace korvel::sockopt {

Error RawConnReuseaddr(net::RawConn& rc) {
  Error inner;
  auto e = rc.Control([&](int fd) { inner = platform::net::SetReuseAddr(fd); });
  if (inner) return inner;
  return e;
}

Error UDPReuseaddr(net::PacketConn& pc) {
  auto* rc = dynamic_cast<net::RawConn*>(&pc);
  if (!rc) return {};
  return RawConnReuseaddr(*rc);
}

}  // namespace korvel::sockopt
