// The local SOCKS inbound: one TCP port for SOCKS4, SOCKS4a and SOCKS5 (told apart by the first byte), and a
// UDP port on the same address that relays SOCKS5 datagrams to the tunnel. The mixed inbound reuses the two
// connection handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/listener/config/accept.h"
#include "korvel/listener/config/config.h"

namespace korvel::listener::socks {

using listener::kHandshakeTimeout;
// Replaces the handshake time limit for later connections (tests); the same limit as every port's.
void setHandshakeTimeout(std::chrono::steady_clock::duration d);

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

class UDPListener {
 public:
  UDPListener(net::EnhancePacketConnPtr pc, std::string addr) : packetConn_(std::move(pc)), addr_(std::move(addr)) {}
  ~UDPListener() { Close(); }
  std::string RawAddress() const { return addr_; }
  std::string Address() const { return packetConn_->LocalAddr().String(); }
  Error Close();

 private:
  friend std::shared_ptr<UDPListener> ServeUDP(net::EnhancePacketConnPtr, std::string, constant::TunnelPtr,
                                               inbound::Additions, AuthStorePtr);
  net::EnhancePacketConnPtr packetConn_;
  std::string addr_;
  std::shared_ptr<std::atomic<bool>> closedFlag_ = std::make_shared<std::atomic<bool>>(false);
};

// Without additions the listener is a default listener ("DEFAULT-SOCKS").
Result<std::shared_ptr<Listener>> NewWithConfig(const AuthServer& cfg, constant::TunnelPtr tunnel,
                                                inbound::Additions additions = {});
// The UDP relay of a SOCKS port. store is the TCP port's (none: the default store). On a default listener, or one
// on the default store, a sender must pass the LAN admission; when the store has an authenticator, only senders
// holding a live UDP ASSOCIATE on the port's address are relayed. Others are dropped.
Result<std::shared_ptr<UDPListener>> NewUDP(std::string addr, constant::TunnelPtr tunnel,
                                            inbound::Additions additions = {}, AuthStorePtr store = nullptr);

// The UDP listener's read loop over a socket the caller opened (NewUDP's own, or a test's).
std::shared_ptr<UDPListener> ServeUDP(net::EnhancePacketConnPtr pc, std::string addr, constant::TunnelPtr tunnel,
                                      inbound::Additions additions = {}, AuthStorePtr store = nullptr);

// Serve one connection whose first byte is 4 or 5; the tunnel owns it afterwards.
net::Task<void> HandleSocks4(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                             inbound::Additions additions);
net::Task<void> HandleSocks5(net::ConnPtr conn, constant::TunnelPtr tunnel, AuthStorePtr store,
                             inbound::Additions additions);

// Whether a client IP holds a live UDP ASSOCIATE connection on a SOCKS port whose address the UDP socket at
// udpLocal serves (same port; same IP unless the UDP socket listens on all interfaces).
bool HasUDPAssociation(const HostPort& udpLocal, const IP& client);

}  // namespace korvel::listener::socks
