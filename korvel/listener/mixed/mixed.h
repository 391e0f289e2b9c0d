// The mixed inbound: one TCP port for SOCKS4, SOCKS5 and HTTP proxy clients, told apart by the first byte.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/listener/config/config.h"

namespace korvel::listener::mixed {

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

// Serves one accepted client to its end: SOCKS4, SOCKS5 or HTTP, told by its first byte.
net::Task<void> ServeConn(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                          inbound::Additions additions);

// Without additions the listener is a default listener ("DEFAULT-MIXED").
Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                inbound::Additions additions = {});

}  // namespace korvel::listener::mixed
