// The local HTTP proxy inbound: HTTP/1.x proxy requests with Basic proxy authentication; CONNECT and protocol
// upgrades are tunnelled, plain requests are forwarded by a per-connection HTTP client whose every upstream
// connection is itself a kernel connection. The mixed inbound hands its non-SOCKS clients to HandleConn.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/listener/config/config.h"

namespace korvel::listener::http {

// A keep-alive client that sends no next request head for this long is closed.
inline constexpr std::chrono::seconds kKeepAliveIdle{90};
std::chrono::steady_clock::duration KeepAliveIdle();
// Replaces the limit for later requests (tests).
void SetKeepAliveIdle(std::chrono::steady_clock::duration d);

class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}
  ~Listener() { Close(); }
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return listener_->Addr().String(); }
  Error Close();

 private:
  friend Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer&, constant::TunnelPtr, inbound::Additions);
  net::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closedFlag_ = std::make_shared<std::atomic<bool>>(false);
};

// Without additions the listener is a default listener ("DEFAULT-HTTP").
Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                inbound::Additions additions = {});

// Serves one client connection to its end (or until the tunnel takes it over for CONNECT).
net::Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                           inbound::Additions additions);

}  // namespace korvel::listener::http
