// The realm rendezvous server: an HTTP API where a server peer behind NAT registers a named realm with its
// addresses, keeps it alive and listens to an event stream, and a client peer asks to connect, which passes its
// addresses, a nonce and an obfuscation key to the server peer and answers with the server peer's addresses.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/component/http/server.h"
#include "korvel/constant/iface/tunnel.h"
#include "korvel/listener/config/server_records.h"
#include "korvel/listener/config/server_sockets.h"

namespace korvel::listener::hysteria2_realm {

// Time as the server sees it; tests put a virtual one in place.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> Now;
  // Waits d; false when ctx ended first.
  std::function<net::Task<bool>(ContextPtr ctx, std::chrono::nanoseconds d)> Wait;
  static Clock System();
};

struct server;

// The route table of one configuration, with its state.
class API {
 public:
  // "invalid realm name pattern %q: %v" when the pattern does not compile.
  static Result<std::shared_ptr<API>> New(const config::Hysteria2RealmServer& cfg, Clock clock = Clock::System());
  ~API();
  net::Task<void> Serve(::korvel::http::ResponseWriter& w, ::korvel::http::ServerRequest& r);
  // Removes expired sessions every second until ctx ends.
  net::Task<void> ExpireLoop(ContextPtr ctx);
  // One pass of the expiry task (tests).
  void ExpireNow();

 private:
  std::shared_ptr<server> s_;
};

class Listener {
 public:
  static Result<std::shared_ptr<Listener>> New(const config::Hysteria2RealmServer& cfg, Clock clock = Clock::System());
  // The listener entry's form: the server hands nothing to the tunnel.
  static Result<std::shared_ptr<Listener>> New(const config::Hysteria2RealmServer& cfg, constant::TunnelPtr,
                                               inbound::Additions) {
    return New(cfg);
  }
  ~Listener();
  Error Close();
  std::vector<HostPort> AddrList() const { return sockets_.AddrList(); }

 private:
  std::atomic<bool> closed_{false};
  config::Hysteria2RealmServer config_;
  std::shared_ptr<API> api_;
  ServerSockets sockets_;
  CancelFunc cancel_;
};

// Pieces the handlers use, open for fuzzing: the bearer token of an "Authorization" value, and a realm name
// escaped for a log line.
std::string bearerToken(std::string_view authorization);
std::string quoteName(std::string_view name);

}  // namespace korvel::listener::hysteria2_realm
