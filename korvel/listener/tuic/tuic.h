// The TUIC server of a listener record: one UDP socket and one TUIC server (versions 4 and 5 on the same port)
// per listen address; streams and packets go to the tunnel through the listener handler.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/legacy/tuic.h"
#include "korvel/transport/tuic/server.h"

namespace korvel::listener::tuic {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // Without additions the inbound is named "DEFAULT-TUIC". A failed New closes every socket it opened.
  static Result<std::shared_ptr<Listener>> New(const TuicServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions);
  // Sets the closed flag, closes every server and socket; the error of the last socket that failed to close.
  Error Close();
  const TuicServer& Config() const { return config_; }
  std::vector<HostPort> AddrList() const;
  // The options every server of this listener runs with (tests).
  const korvel::tuic::ServerOption& Options() const { return option_; }

 private:
  std::atomic<bool> closed_{false};
  TuicServer config_;
  korvel::tuic::ServerOption option_;
  std::vector<net::PacketConnPtr> udpListeners_;
  std::vector<std::shared_ptr<korvel::tuic::Server>> servers_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::tuic
