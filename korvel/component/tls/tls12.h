// The TLS 1.2 client a fingerprinted hello falls back to when the server answers TLS 1.2: ECDHE (X25519, P-256,
// P-384, P-521) with AES-GCM or ChaCha20-Poly1305, RSA or ECDSA signatures, the extended master secret when the
// server agrees, resumption by a session ticket when the caller offers one, and no renegotiation. The other suites
// the templates offer are there for their shape only. The TLS 1.3 session hands it the handshake at the
// ServerHello and forwards to it from then on.
//
// Its one secret is the master secret, reported once as (Application, Write, suite, master secret);
// KeyLogLine12 writes it as a key log line.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/component/tls/client.h"
#include "korvel/component/tls/record.h"

namespace korvel::tls {

// A TLS 1.2 suite this client completes.
struct Suite12 {
  uint16_t id;
  Hash prf;        // the PRF's and the transcript's hash
  uint16_t aead;   // the TLS 1.3 suite of the same AEAD, which names it to AEAD::New
  size_t keyLen;
  size_t ivLen;    // 4 (GCM: the rest of the nonce is sent) or 12 (ChaCha20-Poly1305)
  bool ecdsa;      // the server's key: ECDSA (or Ed25519) or RSA
  const char* name;
};
// The suite, or none for one this client does not complete.
const Suite12* TLS12Suite(uint16_t id);

// The TLS 1.2 PRF (RFC 5246 5) with the suite's hash.
std::string PRF12(Hash h, std::string_view secret, std::string_view label, std::string_view seed, size_t len);

// "CLIENT_RANDOM <client random> <master secret>" in lower-case hex, as NSS key logs write it.
std::string KeyLogLine12(std::string_view clientRandom, std::string_view masterSecret);

class TLS12Client {
 public:
  // What the session that sent the hello shares with it: the options, the hello and the I/O.
  struct Shared {
    const ClientSession::Options& opt;
    const ClientHello& hello;
    std::string helloBytes;    // the ClientHello message, the transcript's first
    std::string serverName;    // the certificate is checked for it
    RecordSplitter& in;        // the peer's bytes not yet taken as records
    HandshakeReassembler& hs;  // the rest of the ServerHello's record
    RecordWriter& w;           // records to send (its TLS 1.3 keys stay unset)
    std::string& app;          // application data received
    bool& peerClosed;
    Negotiated& neg;
  };
  explicit TLS12Client(Shared s);
  ~TLS12Client();
  TLS12Client(const TLS12Client&) = delete;
  TLS12Client& operator=(const TLS12Client&) = delete;

  // Takes the ServerHello message (header included), then what is already there after it. A returned error is
  // final; its alert is queued.
  Error Start(std::string_view serverHello);
  Error Feed(std::string_view bytes);
  bool HandshakeDone() const;
  Error Write(std::string_view data);
  void CloseNotify();
  ca::ConnectionState ConnState() const;
  // RFC 5705, with the context always given; only after an extended master secret (RFC 7627 5.4).
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::tls
