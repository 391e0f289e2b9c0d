/*
 * Lets code that expects a dialer open TCP streams through the tunnel: DialContext checks the
 * network name, then passes the destination as text, with the outbound to force, to the inner
 * listener. Packet dialing is refused.
 */
#include "korvel/listener/sing/sing.h"

#include "korvel/listener/inner/inner.h"

namespace korvel::listener::sing {

Dialer NewDialer(constant::TunnelPtr tunnel, std::string proxy) { return Dialer(std::move(tunnel), std::move(proxy)); }

net::Task<Result<net::ConnPtr>> Dialer::DialContext(ContextPtr, std::string network, HostPort destination) const {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") co_return Fail("unsupported network " + network);
  co_return inner::HandleTcp(t_, destination.String(), proxy_);
}

net::Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(ContextPtr, HostPort) const {
  co_return Fail("unsupported ListenPacket");
}

}  // namespace korvel::listener::sing
