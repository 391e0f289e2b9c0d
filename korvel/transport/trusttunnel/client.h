// The TrustTunnel client side: a Client owns one HTTP transport to the server (HTTP/2 over TLS, or HTTP/3 with
// `QUIC`) and opens every tunnel as one CONNECT request on it; a PoolClient spreads tunnels over clients and
// adds clients as the load grows.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/http/message.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/transport/tls/tls.h"
#include "korvel/transport/trusttunnel/conn.h"

namespace korvel::trusttunnel {

struct ClientOptions {
  constant::DialerPtr Dialer;
  std::function<std::vector<dialer::Option>()> DialOptions;
  std::string Server;  // host:port
  std::string Username;
  std::string Password;
  tls::TLSConfig TLSConfig;
  bool QUIC = false;
  std::string QUICCongestionControl;
  int QUICCwnd = 0;
  std::string QUICBBRProfile;
  bool HealthCheck = false;
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
};

// The connection an exchange went over.
struct connInfo {
  HostPort Local, Remote;
};

// One HTTP transport (HTTP/2 or HTTP/3): it dials and re-dials its one connection by itself.
class roundTripper {
 public:
  virtual ~roundTripper() = default;
  // used is filled once the connection is known.
  virtual Task<Result<http::Response>> RoundTrip(ContextPtr ctx, http::Request req,
                                                 std::shared_ptr<connInfo> used) = 0;
  // Closes the connection, busy or not.
  virtual void CloseConnections() = 0;
};
using roundTripperPtr = std::shared_ptr<roundTripper>;

// The timer a client re-arms for its health requests (a seam for tests).
class healthTimer {
 public:
  virtual ~healthTimer() = default;
  // Fires fn once d from now, replacing an earlier arming.
  virtual void Reset(std::chrono::steady_clock::duration d) = 0;
  virtual void Stop() = 0;
};
using HealthTimerFactory = std::function<std::unique_ptr<healthTimer>(std::function<void()> fn)>;
// The steady clock's timer.
HealthTimerFactory SteadyHealthTimer();

inline constexpr auto HealthInterval = std::chrono::seconds(7);
inline constexpr auto AnswerTimeout = std::chrono::seconds(5);

class Client : public std::enable_shared_from_this<Client> {
 public:
  struct Private {};
  Client(Private) {}
  ~Client();

  // "require alpn h2" / "require alpn h3", and the TLS settings' conversion errors.
  static Result<std::shared_ptr<Client>> NewClient(ContextPtr ctx, const ClientOptions& opt,
                                                   HealthTimerFactory timers = nullptr);

  // Each returns the tunnel at once; its first read waits for the answer.
  Result<net::ConnPtr> Dial(ContextPtr ctx, const std::string& address);
  Result<std::shared_ptr<clientPacketConn>> ListenPacket(ContextPtr ctx);
  Result<IcmpConnPtr> ListenICMP(ContextPtr ctx);
  Task<Error> HealthCheck(ContextPtr ctx);
  void ResetConnections();
  Error Close();

  // Open tunnels.
  int64_t Count() const { return count_->load(); }
  // The transport's ALPN list after construction (tests).
  const std::vector<std::string>& NextProtos() const { return tls_.NextProtos; }

 private:
  // queued: the request body is a bounded frame queue (UDP), else a synchronous pipe.
  httpConnPtr roundTrip(const std::string& authority, std::string_view userAgent, bool queued = false);
  http::Request request(const std::string& authority, std::string_view userAgent) const;
  void armHealth();
  static Task<void> runHealth(std::weak_ptr<Client> weak);

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::string auth_;
  std::string server_;
  tls::TLSConfig tls_;
  roundTripperPtr rt_;
  std::once_flag started_;
  bool health_ = false;
  std::unique_ptr<healthTimer> timer_;
  std::mutex timerMu_;
  std::shared_ptr<std::atomic<int64_t>> count_ = std::make_shared<std::atomic<int64_t>>(0);
};
using ClientPtr = std::shared_ptr<Client>;

class PoolClient {
 public:
  // The three pool keys all 0 become 8, 5 and 0; the first client is built at once.
  static Result<std::shared_ptr<PoolClient>> NewPoolClient(ContextPtr ctx, ClientOptions opt,
                                                           HealthTimerFactory timers = nullptr);
  Result<net::ConnPtr> Dial(ContextPtr ctx, const std::string& address);
  Result<std::shared_ptr<clientPacketConn>> ListenPacket(ContextPtr ctx);
  Result<IcmpConnPtr> ListenICMP(ContextPtr ctx);
  Error Close();

  // The clients in creation order (tests).
  std::vector<ClientPtr> Clients() const;

 private:
  Result<ClientPtr> getClient();

  mutable std::mutex mu_;
  int maxConnections_ = 0, minStreams_ = 0, maxStreams_ = 0;
  ContextPtr ctx_;
  ClientOptions opt_;
  HealthTimerFactory timers_;
  std::vector<ClientPtr> clients_;
};
using PoolClientPtr = std::shared_ptr<PoolClient>;

}  // namespace korvel::trusttunnel
