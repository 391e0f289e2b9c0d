// The TUIC server: accepts QUIC connections and hands every stream, unidirectional stream and datagram to the
// version 4 or 5 handler by its first byte.
#pragma once

#include "korvel/transport/tuic/v4/v4.h"
#include "korvel/transport/tuic/v5/v5.h"

namespace korvel::tuic {

struct ServerOption {
  v5::HandleTcpFn HandleTcp;
  v5::HandleUdpFn HandleUdp;
  tls::ServerOptions Tls;
  quic::Config Quic;
  std::map<std::array<uint8_t, 16>, std::string> Users;
  std::vector<std::array<uint8_t, 32>> Tokens;
  std::chrono::milliseconds AuthenticationTimeout{1000};
  size_t MaxUdpRelayPacketSize = 1371;
  // Each accepted connection's controller; an empty name keeps the transport's default.
  std::string CongestionController;
  int CWND = 32;
  std::string BBRProfile;
};

// Serves one connection: every stream, unidirectional stream and datagram goes by its first byte to the handler
// of that version (none for a version without options); when no Authenticate decided within authTimeout of the
// handshake, the connection is closed. Returns when the connection has ended.
net::Task<void> ServeSession(QuicSessionPtr conn, std::shared_ptr<const v4::ServerOption> v4opt,
                             std::shared_ptr<const v5::ServerOption> v5opt, std::chrono::milliseconds authTimeout);

class Server : public std::enable_shared_from_this<Server> {
 public:
  static Result<std::shared_ptr<Server>> NewServer(ServerOption opt, net::PacketConnPtr pc);
  // Runs until the QUIC listener fails or is closed.
  net::Task<Error> Serve();
  void Close();
  HostPort Addr() const { return listener_->Addr(); }
  size_t Live() const { return listener_->Live(); }

 private:
  net::Task<void> handle(quic::QuicConnPtr conn);
  ServerOption opt_;
  std::shared_ptr<const v4::ServerOption> v4_;
  std::shared_ptr<const v5::ServerOption> v5_;
  std::shared_ptr<quic::Listener> listener_;
};

}  // namespace korvel::tuic
