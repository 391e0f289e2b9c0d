// The TrustTunnel server of a listener record: for every listen address a TLS listener (HTTP/2) and/or a UDP
// socket (HTTP/3) with one Service on them; tunnels go to the tunnel through the listener handler.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/transport/trusttunnel/service.h"

namespace korvel::listener::trusttunnel {

inline constexpr std::string_view ErrNoCertificates = "disallow using TrustTunnel without certificates config";

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // Without additions the inbound is named "DEFAULT-TRUSTTUNNEL". A failed New closes everything it opened.
  static Result<std::shared_ptr<Listener>> New(const config::TrustTunnelServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});
  Error Close();
  std::string Config() const { return config_.String(); }
  // The TCP listeners' addresses, then the UDP sockets'.
  std::vector<HostPort> AddrList() const;
  const std::vector<korvel::trusttunnel::ServicePtr>& Services() const { return services_; }

 private:
  std::atomic<bool> closed_{false};
  config::TrustTunnelServer config_;
  std::vector<net::ListenerPtr> tcpListeners_;
  std::vector<net::PacketConnPtr> udpListeners_;
  std::vector<korvel::trusttunnel::ServicePtr> services_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::trusttunnel
