// The mieru server's side in the kernel: the engine server on the listener's port bindings, each accepted request
// answered with a SOCKS5 success and handed to the tunnel (a stream, or a UDP association's datagrams).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/sing/handler.h"
#include "korvel/transport/mieru/engine.h"

namespace korvel::listener::mieru {

inline constexpr std::string_view kDefaultName = "DEFAULT-MIERU";

// Serves one accepted request until it ends.
net::Task<void> Handle(net::ConnPtr conn, sing::ListenerHandlerPtr handler, ::korvel::mieru::Accepted req,
                       inbound::Additions additions);

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  struct Private {};
  explicit Listener(Private) {}
  ~Listener();

  // The server configured but not started.
  static Result<std::shared_ptr<Listener>> New(::korvel::mieru::ServerConfig cfg, constant::TunnelPtr tunnel,
                                               inbound::Additions additions = {});
  // Starts the server and its accept task ("failed to start mieru server: %w").
  Error Listen();
  Error Close();
  std::vector<HostPort> AddrList() const { return server_.Addrs(); }
  const ::korvel::mieru::Server& Server() const { return server_; }

 private:
  ::korvel::mieru::Server server_;
  sing::ListenerHandlerPtr handler_;
  inbound::Additions additions_;
  std::mutex mu_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace korvel::listener::mieru
