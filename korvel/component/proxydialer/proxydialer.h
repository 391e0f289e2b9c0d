// Dialers that go through one of the kernel's proxies, and the socket-address form of a dialer.
#pragma once

#include <memory>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/dialer/dialer.h"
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

// Dials a socket address (an IP or a domain name, and a port) rather than a "host:port" text.
class AddrDialer {
 public:
  virtual ~AddrDialer() = default;
  virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, HostPort destination) = 0;
};
using AddrDialerPtr = std::shared_ptr<AddrDialer>;

// Dials through d with the destination's "host:port" text (IPv6 in brackets); results pass unchanged.
AddrDialerPtr NewAddrDialer(constant::DialerPtr d);
AddrDialerPtr NewAddrDialer(dialer::Dialer d);

}  // namespace korvel::proxydialer
