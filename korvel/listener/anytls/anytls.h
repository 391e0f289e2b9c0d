// The AnyTLS server: TLS (or, when allowed, plain TCP) sockets whose connections authenticate by a password
// digest and then carry a server session; every stream goes to the tunnel through the listener handler.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/config/server_sockets.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/anytls/padding/padding.h"

namespace korvel::listener::anytls {

// The whole authentication packet must arrive within this time of the accept, TLS handshake included.
inline constexpr std::chrono::seconds AuthTimeout{30};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // A failed New closes every socket it opened.
  static Result<std::shared_ptr<Listener>> New(const config::AnyTLSServer& cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions);

  net::Task<void> HandleConn(net::ConnPtr conn, sing::ListenerHandlerPtr h);
  // Sets the closed flag, closes every socket; the error of the last socket that failed to close.
  Error Close();
  // The settings as JSON.
  std::string Config() const { return config_.String(); }
  std::vector<HostPort> AddrList() const;
  // How long a new connection has for its TLS handshake and authentication packet; AuthTimeout unless a test
  // says otherwise.
  void SetAuthTimeout(std::chrono::steady_clock::duration d) { authTimeout_.store(d.count()); }

 private:
  ServerSockets sockets_;
  std::atomic<std::chrono::steady_clock::rep> authTimeout_{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(AuthTimeout).count()};
  config::AnyTLSServer config_;
  std::map<std::array<uint8_t, 32>, std::string> userMap_;
  ::korvel::anytls::padding::HolderPtr padding_;
  sing::ListenerHandlerPtr handler_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::anytls
