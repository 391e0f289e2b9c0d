// Transparent-proxy listeners. This platform has no way to take over foreign destinations, so both
// constructors bind (to report a taken port as such), close again and fail.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/net/conn.h"

namespace korvel::listener::tproxy {

inline constexpr const char* kNotSupported = "not supported on current platform";

class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return listener_->Addr().String(); }
  Error Close() {
    closed_ = true;
    return listener_->Close();
  }

 private:
  net::ListenerPtr listener_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

class UDPListener {
 public:
  UDPListener(net::EnhancePacketConnPtr pc, std::string addr) : pc_(std::move(pc)), addr_(std::move(addr)) {}
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return pc_->LocalAddr().String(); }
  Error Close() {
    closed_ = true;
    return pc_->Close();
  }

 private:
  net::EnhancePacketConnPtr pc_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// The bind error, or kNotSupported with the socket closed again.
Result<std::shared_ptr<Listener>> New(const std::string& addr, constant::TunnelPtr tunnel,
                                      inbound::Additions additions = {});
Result<std::shared_ptr<UDPListener>> NewUDP(const std::string& addr, constant::TunnelPtr tunnel,
                                            inbound::Additions additions = {});

}  // namespace korvel::listener::tproxy
