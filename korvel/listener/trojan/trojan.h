// The Trojan server: TLS (or, when allowed, plain TCP) sockets, optionally carrying the protocol inside WebSocket
// or gRPC requests; each stream authenticates by its password key, then asks for a TCP connection, a UDP
// association or a multiplexed connection, which go to the tunnel.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/component/http/server.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/sing/handler.h"

namespace korvel::shadowsocks::core {
class Cipher;
}

namespace korvel::listener::trojan {

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // Without additions the server names its connections "DEFAULT-TROJAN". A failed New closes every socket
  // it opened.
  static Result<std::shared_ptr<Listener>> New(const config::TrojanServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});

  // Serves one client stream and closes it. The stream must pass its request within the handshake time-out
  // (listener::HandshakeTimeout) of the call, TLS included when the handshake is still to run.
  net::Task<void> HandleConn(net::ConnPtr conn, inbound::Additions additions);
  // Sets the closed flag, closes every socket; the error of the last socket that failed to close.
  Error Close();
  // The settings as JSON.
  std::string Config() const { return config_.String(); }
  std::vector<HostPort> AddrList() const;

 private:
  net::Task<void> handleConn(bool inSubStream, net::ConnPtr conn, inbound::Additions additions);
  net::Task<void> associate(net::ConnPtr conn, inbound::Additions additions);

  ServerSockets sockets_;
  config::TrojanServer config_;
  std::map<std::string, std::string, std::less<>> keys_;  // password key to user name
  std::shared_ptr<const shadowsocks::core::Cipher> pickCipher_;
  sing::ListenerHandlerPtr handler_;
  constant::TunnelPtr tunnel_;
  inbound::Additions additions_;
  ::korvel::http::Handler http_;  // none: the raw protocol on every socket
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::trojan
