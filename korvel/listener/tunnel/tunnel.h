// Port forwarders: a TCP listener or UDP socket whose every connection or datagram goes through the tunnel to
// one fixed target, optionally pinned to one proxy. Used by the `tunnels` entries and the `tunnel` listeners.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/net/conn.h"

namespace korvel::listener::tunnel {

class Listener {
 public:
  Listener(net::ListenerPtr l, std::string addr) : listener_(std::move(l)), addr_(std::move(addr)) {}
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return listener_->Addr().String(); }
  // Marks the forwarder closed, then closes its socket.
  Error Close();

 private:
  friend Result<std::shared_ptr<Listener>> New(std::string, std::string, std::string, constant::TunnelPtr,
                                               inbound::Additions);
  net::ListenerPtr listener_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

class PacketConn {
 public:
  PacketConn(net::EnhancePacketConnPtr pc, std::string addr) : pc_(std::move(pc)), addr_(std::move(addr)) {}
  ~PacketConn() { Close(); }
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return pc_->LocalAddr().String(); }
  Error Close();

 private:
  friend Result<std::shared_ptr<PacketConn>> NewUDP(std::string, std::string, std::string, constant::TunnelPtr,
                                                    inbound::Additions);
  net::EnhancePacketConnPtr pc_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Listen on addr and serve at once. Errors: the listen's, or "invalid target address %s" for a target that is no
// host and port or whose host is empty or only dots (the socket is then closed again). A non-empty proxy pins every connection to it ahead of the given additions.
Result<std::shared_ptr<Listener>> New(std::string addr, std::string target, std::string proxy,
                                      constant::TunnelPtr tunnel, inbound::Additions additions = {});
Result<std::shared_ptr<PacketConn>> NewUDP(std::string addr, std::string target, std::string proxy,
                                           constant::TunnelPtr tunnel, inbound::Additions additions = {});

// The pause after the n-th failed accept or read in a row (n from 1): short at first, growing to a second.
std::chrono::milliseconds RetryPause(int failures);

}  // namespace korvel::listener::tunnel
