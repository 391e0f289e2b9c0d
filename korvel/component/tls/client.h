// The TLS 1.3 client in two layers without I/O of their own. ClientCore is the handshake alone, fed and read per
// encryption level, as a QUIC transport drives it; ClientSession puts the record layer over it, as UConn and the
// tests drive it: records in, records out. Secrets leave both as they are set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/tls/core.h"
#include "korvel/component/tls/crypto.h"
#include "korvel/component/tls/hello.h"
#include "korvel/component/tls/record.h"

namespace korvel::tls {

class TLS12Client;

// A CompressedCertificate body (zlib 1, brotli 2, zstd 3) back to the Certificate message body of outLen bytes.
Result<std::string> DecompressCertificate(uint16_t alg, std::string_view in, size_t outLen);

// A TLS 1.2 session a ticket of the server's resumes (RFC 5077).
struct Session12 {
  uint16_t suite = 0;
  std::string master;
  bool ems = false;
  std::string ticket;
};
using Session12Ptr = std::shared_ptr<const Session12>;

struct ClientOptions {
  ca::TLSConfigPtr config{};  // roots, skip flag, clock, VerifyConnection, client certificate, server name
  std::string serverName{};   // checked against the certificate when the config has none
  std::function<void(const SecretEvent&)> onSecret{};
  bool disableSNI = false;  // no server_name is sent; the certificate is still checked for the name
  // Resumes with this ticket (psk_dhe_ke) when it is still valid and its suite is offered.
  SessionTicketPtr session{};
  // Offers 0-RTT data when the ticket allows it (no early data after a HelloRetryRequest).
  bool earlyData = false;
  // Each ticket the server issues.
  std::function<void(SessionTicketPtr)> onTicket{};
  // QUIC mode (RFC 9001): no change_cipher_spec, no EndOfEarlyData, no KeyUpdate, an empty session id, and the
  // quic_transport_parameters extension carrying these bytes.
  bool quic = false;
  std::string quicTransportParameters{};
  // TLS 1.2: the ECDHE key for the group the server's key exchange names, when this gives one (a key the hello
  // already committed to); a fresh key otherwise.
  std::function<std::unique_ptr<KeyShare>(uint16_t group)> tls12Key{};
  // TLS 1.2: the session the hello offers to resume (the caller put its ticket in the hello's session_ticket
  // extension, and a session id in the hello); a server that echoes the session id resumes it.
  Session12Ptr session12{};
  // TLS 1.2: the session a completed handshake can be resumed by, once it has a ticket.
  std::function<void(Session12Ptr)> onSession12{};
};

class ClientCore final : public HandshakeCore {
 public:
  using Options = ClientOptions;
  ClientCore(Options opt, ClientHello hello);
  ~ClientCore() override;
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // The hello as it will be sent; editable until Start.
  ClientHello& Hello();
  // Queues the ClientHello at the Initial level (and the early write secret when 0-RTT is offered).
  Error Start();
  Error Provide(Level level, std::string_view bytes) override;
  std::vector<CoreOutput> TakeOutputs() override;
  Level ReadLevel() const override;
  bool Done() const override;
  bool CanWriteEarly() const override;
  // Queues a KeyUpdate and the new write secret (record mode only).
  Error KeyUpdate(bool requestPeer);
  // The failure that ended the handshake, none while it runs or after it succeeded.
  Error Failure() const;

  const Negotiated& State() const;
  ca::ConnectionState ConnState() const;
  // RFC 8446 7.5.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;
  // QUIC mode: the server's quic_transport_parameters.
  const std::string& PeerTransportParameters() const;
  // The ECHConfigList the server sent when it refused Encrypted Client Hello (empty when it sent none).
  const std::string& ECHRetryConfigs() const;
  // Takes a CertificateVerify of this scheme too, though the hello does not offer it (REALITY's Ed25519
  // certificate answers browser hellos that offer none).
  void AcceptSignatureScheme(uint16_t scheme);

  // A TLS 1.2 answer (record mode): the core stops at the ServerHello and its state goes to the TLS 1.2 client.
  bool HandedOver() const override;
  struct TLS12State {
    const Options& opt;
    const ClientHello& hello;
    std::string helloBytes, serverName, serverHello;
    HandshakeReassembler& hs;  // the rest of the ServerHello's record
    Negotiated& neg;
  };
  TLS12State Handover();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class ClientSession {
 public:
  using Options = ClientOptions;  // quic must stay off: QUIC drives ClientCore itself
  ClientSession(Options opt, ClientHello hello);
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // The hello as it will be sent; editable until Start.
  ClientHello& Hello();
  // Queues the ClientHello record.
  Error Start();
  // Takes records bytes the peer sent (any split). A returned error is final; an alert for it is queued.
  Error Feed(std::string_view bytes);
  // Records to send, emptied by the call.
  std::string TakeOutput();
  bool HandshakeDone() const;
  // Application data received so far, emptied by the call; Closed once the peer sent close_notify.
  std::string TakeAppData();
  // Opens records only as their application data is taken (RecordLayer::SetHold).
  void HoldAppData(bool on);
  // Received bytes not yet opened (records held behind unread application data), emptied by the call.
  std::string TakeUnprocessed();
  bool PeerClosed() const;
  // Seals application data into records (queued for TakeOutput): under the 0-RTT keys before the handshake ends
  // when they are set, else only after it.
  Error Write(std::string_view data);
  // Queues close_notify.
  void CloseNotify();
  // Asks for new traffic keys both ways.
  Error KeyUpdate(bool requestPeer);

  const Negotiated& State() const;
  ca::ConnectionState ConnState() const;
  // RFC 8446 7.5.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;

  ClientCore& Core();

 private:
  ClientCore core_;
  RecordLayer records_;
  std::unique_ptr<TLS12Client> tls12_;  // set once the server answered TLS 1.2: the session is its from then on
};

}  // namespace korvel::tls
