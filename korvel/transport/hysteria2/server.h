// The Hysteria2 server on one UDP socket: QUIC with HTTP/3, where a POST to /auth at host "hysteria" with a
// known password is answered 233 and opens the connection to proxy streams and UDP datagrams; every other
// request, and every request of a connection not yet authenticated, goes to the masquerade (404 without one).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "korvel/common/base/chan.h"
#include "korvel/component/http/server.h"
#include "korvel/component/tls/server.h"
#include "korvel/transport/hysteria2/obfs.h"
#include "korvel/transport/hysteria2/protocol.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::hysteria2 {

struct ServerConfig {
  tls::ServerOptions TLS;
  quic::Config Quic;
  ObfsConfig Obfs;
  std::map<std::string, std::string> Users;  // password -> user name
  uint64_t SendBPS = 0, RecvBPS = 0;
  bool IgnoreClientBandwidth = false;
  bool DisableUDP = false;
  std::chrono::seconds UDPIdleTimeout{300};
  size_t UdpMTU = 1197;
  // A proxied stream to addr ("host:port"); returns when the relay ended.
  std::function<net::Task<void>(net::ConnPtr stream, std::string addr, std::string user, HostPort source)> HandleTCP;
  // A UDP session whose reads give each datagram's destination; returns when it ended.
  std::function<net::Task<void>(net::PacketConnPtr session, std::string user, HostPort source)> HandleUDP;
  http::Handler Masquerade;  // none: 404
  std::function<void(const quic::QuicConnPtr&)> SetBBR;
  // What the connection chose after authentication (tests, statistics): "bbr" or "brutal" and its rate.
  std::function<void(const std::string& user, const std::string& congestion, uint64_t bps)> OnAuthenticated;
};

// A request that authenticates: POST /auth at host "hysteria" with a password of the user table. The grant
// names the user and the Brutal rate the connection sends at (0: the congestion controller).
struct AuthGrant {
  std::string user;
  uint64_t brutalBPS = 0;
};
std::optional<AuthGrant> Authenticate(const ServerConfig& cfg, const ::korvel::http::ServerRequest& r);
// The headers of the 233 answer.
void AuthResponseHeaders(const ServerConfig& cfg, ::korvel::http::Header& h);

// Several UDP sockets as one: a client that hops between the server's ports stays one QUIC connection. Each
// datagram is answered through the socket its sender was last heard on.
class MultiPacketConn final : public net::PacketConn {
 public:
  explicit MultiPacketConn(std::vector<net::PacketConnPtr> sockets);
  ~MultiPacketConn() override;
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override;
  Error Close() override;
  HostPort LocalAddr() const override { return sockets_.front()->LocalAddr(); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  struct datagram {
    Bytes data;
    HostPort from;
    size_t socket = 0;
  };
  void start();
  std::vector<net::PacketConnPtr> sockets_;
  Chan<datagram> queue_{4096};
  std::mutex mu_;
  std::map<std::string, size_t> lastSeen_;
  std::atomic<bool> closed_{false};
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> New(ServerConfig cfg, net::PacketConnPtr socket);
  // One service over several sockets (a port set).
  static Result<std::shared_ptr<Server>> New(ServerConfig cfg, std::vector<net::PacketConnPtr> sockets);
  // Runs until the socket fails or the server is closed.
  net::Task<Error> Serve();
  void Close();
  HostPort Addr() const { return listener_->Addr(); }
  // Connections still open.
  size_t Live() const { return listener_->Live(); }

 private:
  net::Task<void> handleConn(quic::QuicConnPtr conn);
  std::shared_ptr<const ServerConfig> cfg_;
  std::shared_ptr<quic::Listener> listener_;
};

}  // namespace korvel::hysteria2
