// The kcptun plugin: Shadowsocks streams as smux streams over (optionally Snappy-framed) KCP sessions on UDP, as
// the kcptun tools carry them. The client spreads streams over `conn` sessions; the server serves every session
// that reaches its socket.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/async_lock.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/transport/kcptun/config.h"
#include "korvel/transport/kcptun/crypt.h"
#include "korvel/transport/mux/session.h"

namespace korvel::kcptun {

// The multiplexer settings of a filled configuration: keep-alive every `keepalive` seconds, a time-out of 30 s or
// three intervals once the interval reaches 30 s.
mux::SmuxConfig SmuxConfigOf(const Config& c);

// A packet connection to the server and the server's address.
using DialFunc = std::function<net::Task<Result<std::pair<net::PacketConnPtr, HostPort>>>(ContextPtr)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // "kcptun: conn %d out of range 1-65535".
  static Result<std::shared_ptr<Client>> New(Config config);
  ~Client();

  // A new stream on the next session in turn, made (or remade) when that slot has none alive.
  net::Task<Result<net::ConnPtr>> OpenStream(ContextPtr ctx, DialFunc dial);
  // Stops the scavenger, closes idle sessions at once and the others when their last stream ends.
  void Close();

  const Config& Settings() const { return config_; }
  // Sessions alive now (test hook).
  size_t NumSessions() const;

  struct tracked;

 private:
  struct timedSession {
    std::shared_ptr<tracked> session;
    std::chrono::steady_clock::time_point expiryDate;
  };
  explicit Client(Config c) : config_(std::move(c)) {}
  net::Task<Result<std::shared_ptr<tracked>>> createConn(ContextPtr ctx, DialFunc dial);
  static net::Task<void> scavenger(std::shared_ptr<Client> self);

  Config config_;
  BlockCryptPtr block_;
  uint16_t numconn_ = 1;
  uint16_t rr_ = 0;
  std::vector<timedSession> muxes_;
  // Slot selection and session creation are one step; closed with the client.
  AsyncLock connMu_;
  Chan<timedSession> chScavenger_{128};
  Chan<int> stop_{1};
  mutable std::mutex mu_;
  std::vector<std::weak_ptr<tracked>> all_;
  bool closed_ = false;
};
using ClientPtr = std::shared_ptr<Client>;

class Server {
 public:
  static std::shared_ptr<Server> New(Config config);
  using Handler = std::function<net::Task<void>(net::ConnPtr)>;
  // Serves KCP sessions on pc (which stays the caller's) until the socket fails; every stream goes to handler in
  // a task of its own.
  net::Task<Error> Serve(net::PacketConnPtr pc, Handler handler);
  const Config& Settings() const { return config_; }

 private:
  Config config_;
  BlockCryptPtr block_;
};
using ServerPtr = std::shared_ptr<Server>;

}  // namespace korvel::kcptun
