// A dialer for server protocols that need one: every stream it opens is an inner connection of the tunnel.
#pragma once

#include <string>

#include "korvel/common/base/context.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::listener::sing {

class Dialer {
 public:
  Dialer(constant::TunnelPtr t, std::string proxy) : t_(std::move(t)), proxy_(std::move(proxy)) {}
  // "tcp", "tcp4" and "tcp6" only; any other network fails with "unsupported network <network>".
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, HostPort destination) const;
  // Always fails with "unsupported ListenPacket".
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, HostPort destination) const;

 private:
  constant::TunnelPtr t_;
  std::string proxy_;
};

// proxy: the outbound to force, or empty for the rules.
Dialer NewDialer(constant::TunnelPtr tunnel, std::string proxy);

}  // namespace korvel::listener::sing
