// The TrustTunnel server side: one Service answers the CONNECT requests of an HTTP/1.1 and HTTP/2 server on a
// TLS listener and of an HTTP/3 server on a QUIC listener, checks each request's credentials and routes it by
// its authority: a TCP destination and "_udp2" go to the handler, "_check" is answered at once, "_icmp" is
// refused without an ICMP handler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/http/server.h"
#include "korvel/component/tls/server.h"
#include "korvel/transport/trusttunnel/conn.h"

namespace korvel::quic {
class Listener;
}

namespace korvel::trusttunnel {

// Protocol, source and destination of one tunnel, and the user its credentials named.
struct TunnelMetadata {
  std::string Protocol;
  HostPort Source;
  HostPort Destination;
  std::string User;
};

struct TunnelHandler {
  // Each returns when its tunnel has ended.
  std::function<Task<Error>(ContextPtr, net::ConnPtr, TunnelMetadata)> NewConnection;
  std::function<Task<Error>(ContextPtr, net::PacketConnPtr, TunnelMetadata)> NewPacketConnection;
};

using ICMPTunnelHandler = std::function<Task<void>(ContextPtr, IcmpConnPtr, TunnelMetadata)>;

struct ServiceOptions {
  ContextPtr Ctx;  // none: the background context
  std::map<std::string, std::string> Users;
  TunnelHandler Handler;
  ICMPTunnelHandler ICMPHandler;  // none: "_icmp" is answered 501
  std::string CongestionController;
  int CWND = 0;
  std::string BBRProfile;
};

// What a TCP tunnel looks like to the handler: writes fail once the request has finished.
class h2ConnWrapper final : public net::Conn {
 public:
  explicit h2ConnWrapper(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Task<Error> WriteBuffer(buf::Buffer b) override;
  Error Close() override { return c_->Close(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetDeadline(net::Deadline t) override { return c_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  Wrapper* Upstream() const override { return c_.get(); }
  void CloseWrapper() { closed_.store(true); }

 private:
  net::ConnPtr c_;
  std::atomic<bool> closed_{false};
};

// What Close gives open requests of the HTTP/1.1 and HTTP/2 server to finish before their connections close.
inline constexpr auto ShutdownGrace = std::chrono::seconds(5);
// The HTTP/3 server closes a connection that carried no request for this long.
inline constexpr auto HTTP3IdleTimeout = std::chrono::seconds(30);

class Service : public std::enable_shared_from_this<Service> {
 public:
  struct Private {};
  Service(Private, ServiceOptions opt);
  ~Service();
  static std::shared_ptr<Service> New(ServiceOptions opt);

  // tcp is served as HTTP/1.1 and HTTP/2 (negotiated or spoken at once) and should already be a TLS listener;
  // with udp and quicTLS an HTTP/3 server runs on a QUIC listener opened on udp.
  Error Start(net::ListenerPtr tcp, net::PacketConnPtr udp, std::optional<tls::ServerOptions> quicTLS);
  Error Close();
  void UpdateUsers(std::map<std::string, std::string> users);
  Task<void> ServeHTTP(http::ResponseWriter& w, http::ServerRequest& r);
  http::Handler HTTPHandler();

  // The QUIC listener's address (tests).
  HostPort QUICAddr() const;

 private:
  // The connections being served; a graceful close waits on it after the service is gone.
  struct connSet {
    std::mutex mu;
    std::set<std::shared_ptr<net::Conn>> conns;
    Chan<int> emptied{1};
  };
  static Task<void> closeAfterGrace(std::shared_ptr<connSet> set);
  // Both take their service as an argument: a spawned task may start after the service is gone.
  static Task<void> acceptLoop(std::weak_ptr<Service> weak, net::ListenerPtr l);
  static Task<void> serveConn(std::shared_ptr<Service> self, net::ConnPtr c);
  bool authorized(const http::ServerRequest& r, std::string& user) const;

  ServiceOptions opt_;
  ContextPtr ctx_;
  mutable std::mutex mu_;
  std::shared_ptr<const std::map<std::string, std::string>> users_;
  net::ListenerPtr tcp_;
  net::PacketConnPtr udp_;
  std::shared_ptr<quic::Listener> quic_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<connSet> conns_ = std::make_shared<connSet>();
  // Ends on Close: the HTTP server takes no new request.
  ContextPtr shutdown_;
  CancelFunc stopServing_;
};
using ServicePtr = std::shared_ptr<Service>;

}  // namespace korvel::trusttunnel
