// The engine's TLS 1.3 server over a kernel connection (an accepted socket), the counterpart of UConn: the
// handshake, then the session as a connection. Accepted 0-RTT data is the first data Read returns.
#pragma once

#include <memory>
#include <string>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/tls/server.h"

namespace korvel::tls {

class ServerConn final : public ca::TLSConn, public net::SecureLayer {
 public:
  ~ServerConn() override;

  // Runs the handshake; bound it with the caller's deadline. raw is closed when it fails.
  net::Task<Error> Handshake();
  const Negotiated& Negotiation() const;
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;

  // ca::TLSConn: the client's certificates, the name it asked for, the protocol chosen.
  ca::ConnectionState State() const override;
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  // Sends close_notify (raw stays open).
  net::Task<Error> Shutdown();
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  Error SetDeadline(net::Deadline t) override;
  net::Wrapper* Upstream() const override;

  // net::SecureLayer
  bool HandshakeComplete() const override;
  uint16_t Version() const override;
  net::ConnPtr NetConn() const override;
  std::vector<std::byte> TakeInput() override;
  std::vector<std::byte> TakeRawInput() override;

  struct Impl;
  explicit ServerConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};
using ServerConnPtr = std::shared_ptr<ServerConn>;

// A server session over raw with these options (quic must stay off).
ServerConnPtr Server(net::ConnPtr raw, ServerOptions opt);

}  // namespace korvel::tls
