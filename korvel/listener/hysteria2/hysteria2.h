// The Hysteria2 server of a listener record: one UDP socket and one engine service per listen address; streams
// and UDP sessions go to the tunnel through the listener handler under the authenticated user's name.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/transport/hysteria2/realm.h"
#include "korvel/transport/hysteria2/server.h"

namespace korvel::listener::hysteria2 {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // Without additions the inbound is named "DEFAULT-HYSTERIA2". A failed New closes every socket and service it
  // had started.
  static Result<std::shared_ptr<Listener>> New(const config::Hysteria2Server& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions);
  Error Close();
  // The JSON text of the record.
  std::string Config() const;
  std::vector<HostPort> AddrList() const;
  // What every service runs with (tests).
  const korvel::hysteria2::ServerConfig& Options() const { return option_; }

 private:
  std::atomic<bool> closed_{false};
  config::Hysteria2Server config_;
  korvel::hysteria2::ServerConfig option_;
  std::vector<net::PacketConnPtr> udpListeners_;
  std::vector<std::shared_ptr<korvel::hysteria2::Server>> services_;
  std::shared_ptr<korvel::hysteria2::RealmServerPeer> realm_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::hysteria2
