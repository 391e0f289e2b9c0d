// The TLS 1.3 server as a machine without I/O, the counterpart of ClientSession: records in, records out,
// secrets out as they are set. TLS 1.3 only; no client authentication, tickets or early data yet.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvel/component/ca/config.h"
#include "korvel/component/tls/client.h"

namespace korvel::tls {

class ServerSession {
 public:
  struct Options {
    ca::KeyPairPtr certificate;
    std::vector<std::string> alpn;     // in preference order; the first the client offers is chosen
    std::vector<uint16_t> groups = {kX25519MLKEM768, kX25519, kSecp256r1, kSecp384r1};  // preference order
    std::vector<uint16_t> suites = {kAES128GCM, kAES256GCM, kChaCha20Poly1305};
    std::function<void(const SecretEvent&)> onSecret;
    // Sees the parsed ClientHello before it is answered (the server hook); an error refuses it.
    std::function<Error(const ClientHello&)> onClientHello;
  };
  explicit ServerSession(Options opt);
  ~ServerSession();
  ServerSession(const ServerSession&) = delete;
  ServerSession& operator=(const ServerSession&) = delete;

  Error Feed(std::string_view bytes);
  std::string TakeOutput();
  bool HandshakeDone() const;
  std::string TakeAppData();
  Error Write(std::string_view data);
  const Negotiated& State() const;
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::tls
