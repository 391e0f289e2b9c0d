// The TLS 1.3 server in the same two layers as the client: ServerCore is the handshake fed and read per
// encryption level (QUIC drives it), ServerSession the record layer over it (the socket-side ServerConn and the
// tests drive that). TLS 1.3 only: per-handshake certificate, client authentication, tickets, PSK resumption and
// 0-RTT acceptance.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "korvel/component/ca/config.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/ech.h"

namespace korvel::tls {

// What the server asks of a client certificate.
enum class ClientAuthType {
  NoClientCert,                // none asked
  RequestClientCert,           // asked, not required, not verified
  RequireAnyClientCert,        // required, not verified
  VerifyClientCertIfGiven,     // asked, verified when sent
  RequireAndVerifyClientCert,  // required and verified
};

// The key that seals the server's session tickets (the resumption state travels in the ticket), and the
// register of tickets whose 0-RTT data was already taken: each ticket carries early data at most once per key,
// so a replayed first flight finds its data refused (RFC 8446 8.1). Shared by the sessions of one listener.
class TicketKeys {
 public:
  TicketKeys();  // a random key
  explicit TicketKeys(std::string key32);
  Result<std::string> Seal(std::string_view state) const;
  Result<std::string> Open(std::string_view ticket) const;
  // True the first time the ticket is presented for early data.
  bool FirstEarlyUse(std::string_view ticket);

 private:
  std::string key_;
  std::mutex mu_;
  std::set<std::string> used_;
};
using TicketKeysPtr = std::shared_ptr<TicketKeys>;

struct ServerOptions {
  ca::KeyPairPtr certificate{};
  std::vector<std::string> alpn{};  // in preference order; the first the client offers is chosen
  std::vector<uint16_t> groups = {kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};  // preference order
  std::vector<uint16_t> suites = {kAES128GCM, kAES256GCM, kChaCha20Poly1305};
  std::function<void(const SecretEvent&)> onSecret{};
  // Sees the parsed ClientHello before it is answered (the server hook); an error refuses it.
  std::function<Error(const ClientHello&)> onClientHello{};
  // The certificate for this handshake (takes the place of certificate when set); an error refuses it.
  std::function<Result<ca::KeyPairPtr>(const ClientHello&)> getCertificate{};
  ClientAuthType clientAuth = ClientAuthType::NoClientCert;
  ca::CertPoolPtr clientCAs{};  // for the verifying modes; none: the system roots
  // Checks a client's chain (DER, leaf first) once it arrived; an error refuses the login with access_denied.
  std::function<Error(const std::vector<std::string>& chain)> checkClientChain{};
  ca::TimeSource time{};      // none: the system clock
  // Tickets are issued (one after the handshake) and resumed only with keys.
  TicketKeysPtr tickets{};
  uint32_t ticketLifetime = 7 * 24 * 3600;
  // 0-RTT bytes accepted on a resumption; 0 refuses early data.
  uint32_t maxEarlyData = 0;
  // QUIC mode (RFC 9001), as on the client: these bytes go out as quic_transport_parameters.
  bool quic = false;
  std::string quicTransportParameters{};
  // The ECH keys, asked for at every hello; a hello that opens with one is answered as its inner hello.
  std::function<std::vector<ECHKey>()> echKeys{};
  // Schemes the server may sign its CertificateVerify with besides the client's (REALITY's Ed25519).
  std::vector<uint16_t> extraSignatureSchemes{};
};

class ServerCore final : public HandshakeCore {
 public:
  using Options = ServerOptions;
  explicit ServerCore(Options opt);
  ~ServerCore() override;
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  Error Provide(Level level, std::string_view bytes) override;
  std::vector<CoreOutput> TakeOutputs() override;
  Level ReadLevel() const override;
  bool Done() const override;
  bool SkipsEarlyData() const override;
  uint32_t MaxEarlyData() const override;
  Error Failure() const;

  const Negotiated& State() const;
  // The client's certificates as received (DER, leaf first).
  ca::ConnectionState ConnState() const;
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;
  // QUIC mode: the client's quic_transport_parameters.
  const std::string& PeerTransportParameters() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class ServerSession {
 public:
  using Options = ServerOptions;  // quic must stay off: QUIC drives ServerCore itself
  explicit ServerSession(Options opt);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  Error Feed(std::string_view bytes);
  std::string TakeOutput();
  bool HandshakeDone() const;
  // Application data received so far (accepted 0-RTT data first), emptied by the call.
  std::string TakeAppData();
  // Opens records only as their application data is taken (RecordLayer::SetHold).
  void HoldAppData(bool on);
  // Received bytes not yet opened (records held behind unread application data), emptied by the call.
  std::string TakeUnprocessed();
  bool PeerClosed() const;
  Error Write(std::string_view data);
  void CloseNotify();
  const Negotiated& State() const;
  ca::ConnectionState ConnState() const;
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;
  ServerCore& Core();

 private:
  ServerCore core_;
  RecordLayer records_;
};

}  // namespace korvel::tls
