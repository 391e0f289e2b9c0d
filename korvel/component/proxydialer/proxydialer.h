// Dialers that go through one of the kernel's proxies, and the socket-address form of a dialer.
#pragma once

#include <memory>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/slowdown/backoff.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::proxydialer {

using net::Task;

// A dialer through one proxy as the kernel's own connections. Stream dials never try the proxy's other server
// addresses. With statistic, every connection is listed in the connection statistics (its bytes are counted in
// its own totals only, not in the traffic totals).
constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic);

// A dialer that looks proxyName up in the tunnel's proxy table at every dial and dials through that proxy,
// so it follows configuration reloads. Its connections are marked as the kernel's own (inbound type Inner) and
// listed in the connection statistics.
constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel);

// The calling convention of the user-space network stack: socket addresses (an IP or a domain name, and a port)
// rather than "host:port" texts.
class SingDialer {
 public:
  virtual ~SingDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, HostPort destination) = 0;
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, HostPort destination) = 0;
};
using SingDialerPtr = std::shared_ptr<SingDialer>;
using AddrDialer = SingDialer;
using AddrDialerPtr = SingDialerPtr;

// Dials through d with the destination's "host:port" text (IPv6 in brackets); listens with network "udp", no
// local address and the destination's IP and port. Results pass unchanged.
SingDialerPtr NewSingDialer(constant::DialerPtr d);
inline AddrDialerPtr NewAddrDialer(constant::DialerPtr d) { return NewSingDialer(std::move(d)); }
AddrDialerPtr NewAddrDialer(dialer::Dialer d);

// Runs every dial and listen of d through the gate: after more than 10 consecutive failures each call first
// waits one back-off step.
constant::DialerPtr NewSlowDownDialer(constant::DialerPtr d, slowdown::SlowDownPtr gate);

}  // namespace korvel::proxydialer
