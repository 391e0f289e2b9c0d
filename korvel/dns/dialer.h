// The DNS dialer: how every DNS client opens its sockets. The package's own builder dials directly only; the
// tunnel installs its dialer (through proxies, the rules or an interface) in every program that links it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvel/common/net/conn.h"
#include "korvel/dns/client.h"

namespace korvel::dns {

class DNSDialer {
 public:
  virtual ~DNSDialer() = default;
  // network "udp" or "tcp", address "host:port".
  virtual Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) = 0;
  // A packet socket for datagrams to the server at address (network "udp", "udp4" or "udp6").
  virtual Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) = 0;
};
using DNSDialerPtr = std::shared_ptr<DNSDialer>;

// The builder of DNS dialers from a nameserver's resolver, proxy adapter and proxy name.
using NewDNSDialerFunc = std::function<DNSDialerPtr(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxyName)>;
NewDNSDialerFunc NewDNSDialer();
void SetNewDNSDialer(NewDNSDialerFunc f);

// The direct dialer; with an adapter or a proxy name every dial fails (not supported yet).
DNSDialerPtr NewDirectDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxyName);

}  // namespace korvel::dns
