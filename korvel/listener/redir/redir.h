// The transparent-redirect port. The destination a redirected connection was first addressed to cannot be
// read on this platform, so every connection is accepted and closed; nothing reaches the tunnel.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"

namespace korvel::listener::redir {

class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}
  ~Listener() { Close(); }
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return listener_->Addr().String(); }
  Error Close();

 private:
  friend Result<std::shared_ptr<Listener>> New(std::string, constant::TunnelPtr, inbound::Additions);
  net::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closedFlag_ = std::make_shared<std::atomic<bool>>(false);
};

// Without additions the listener is a default listener ("DEFAULT-REDIR").
Result<std::shared_ptr<Listener>> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions = {});

}  // namespace korvel::listener::redir
