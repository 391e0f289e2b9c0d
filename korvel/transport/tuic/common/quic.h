// What the kernel's QUIC-based protocols share: the QUIC dial through the kernel dialer and a packet dialer, the
// connection-shaped carrier it travels in, and the choice of a connection's congestion controller by name.
#pragma once

#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/transport/quic/quic.h"

namespace korvel::tuic::common {

// Anything with ListenPacket(ctx, network, local address, remote address and port): an outbound's dialer or its
// dialer-proxy chain.
using PacketDialer = constant::Dialer;
using PacketDialerPtr = std::shared_ptr<PacketDialer>;
template <class T>
using Task = net::Task<T>;

// Carries the QUIC connection through the dialer's connection-typed result. Only Close is meant to be called.
class quicNetConn final : public net::Conn {
 public:
  quicNetConn(quic::QuicConnPtr conn, net::PacketConnPtr pc) : conn_(std::move(conn)), pc_(std::move(pc)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override;
  Task<Result<size_t>> Write(std::span<const std::byte>) override;
  // Closes the QUIC connection with code 0 and no reason, then the socket; gives the first close's result.
  Error Close() override;
  HostPort LocalAddr() const override { return conn_->LocalAddr(); }
  HostPort RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(net::Deadline) override;
  Error SetReadDeadline(net::Deadline) override;
  Error SetWriteDeadline(net::Deadline) override;

  const quic::QuicConnPtr& Connection() const { return conn_; }
  const net::PacketConnPtr& Socket() const { return pc_; }

 private:
  quic::QuicConnPtr conn_;
  net::PacketConnPtr pc_;
};

struct DialResult {
  net::PacketConnPtr socket;
  quic::QuicConnPtr conn;
};

// The socket dialer DialQuic puts into the kernel dialer: a literal "ip:port" only, then a socket from
// packetDialer and the QUIC handshake over it; the result is a quicNetConn.
dialer::NetDialerPtr NewQuicSocketDialer(PacketDialerPtr packetDialer, ca::TLSConfigPtr tlsConfig,
                                         quic::Config quicConfig, bool disableSNI = false);

// Dials "host:port" over a UDP socket from packetDialer, with the caller's dial options; the connection owns the
// socket. early dials with 0-RTT (from quicConfig.sessions), returning before the handshake completes;
// disableSNI sends no server name (the certificate is still checked against it).
Task<Result<DialResult>> DialQuic(ContextPtr ctx, std::string address, std::vector<dialer::Option> dialOptions,
                                  PacketDialerPtr packetDialer, ca::TLSConfigPtr tlsConfig, quic::Config quicConfig,
                                  bool early, bool disableSNI = false);

// The kernel's own controller of that name for a connection whose initial packet size is packetSize; null for a
// name without one.
quic::CongestionControlPtr NewCongestionController(const std::string& name, int cwnd, const std::string& profile,
                                                  uint16_t packetSize);

// Installs the kernel's own controller of that name; every other name keeps the transport's default.
void SetCongestionController(const quic::QuicConnPtr& conn, const std::string& name, int cwnd,
                             const std::string& profile);

}  // namespace korvel::tuic::common
