// The browser-imitating TLS client over any kernel connection: the hello of a client-hello identity, open for
// edits until the handshake sends it, then the engine's TLS 1.3 session as a connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "korvel/common/net/conn.h"
#include "korvel/common/net/secure_layer.h"
#include "korvel/component/ca/tls_client.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/fingerprint.h"

namespace korvel::tls {

class UConn final : public ca::TLSConn, public net::SecureLayer {
 public:
  ~UConn() override;

  // The hello to be sent; edits are encoded when the handshake starts.
  ClientHello& Hello();
  // ALPN becomes exactly ["http/1.1"] (appended at the end when the hello had none).
  Error BuildWebsocketHandshakeState();
  // Drops the X25519MLKEM768 group and its key share.
  Error BuildRemovedX25519MLKEM768HandshakeState();
  // Runs the handshake; bound it with the caller's deadline. raw is closed when it fails.
  net::Task<Error> Handshake();
  const Negotiated& Negotiation() const;
  // The server's ECHConfigList after it refused Encrypted Client Hello ("tls: server rejected ECH").
  std::string ECHRetryConfigs() const;
  // See ClientCore::AcceptSignatureScheme; before the handshake.
  void AcceptSignatureScheme(uint16_t scheme);
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;

  // ca::TLSConn
  ca::ConnectionState State() const override;
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  // close_notify, after the writes already made, then raw's write side; before the handshake's end, unsupported.
  Error CloseWrite() override;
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
  explicit UConn(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};
using UConnPtr = std::shared_ptr<UConn>;

// A client of the identity over raw, for cfg (roots, skip flag, pin through VerifyConnection, clock, ALPN,
// client certificate); the certificate is checked for cfg.ServerName or, when that is empty, serverName.
// disableSNI sends no server_name; the name is still checked.
Result<UConnPtr> UClient(net::ConnPtr raw, ca::TLSConfigPtr cfg, const ClientHelloID& id, std::string serverName = {},
                         std::function<void(const SecretEvent&)> onSecret = {}, bool disableSNI = false);

}  // namespace korvel::tls
