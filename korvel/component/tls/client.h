// The TLS 1.3 client as a machine without I/O: records in, records out. The driver (UConn) or a test feeds it
// whatever the peer sent and writes whatever it produced; the traffic secrets leave it as they are set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "korvel/common/base/error.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/tls/hello.h"

namespace korvel::tls {

enum class Level { Initial, Early, Handshake, Application };
enum class Direction { Read, Write };

struct SecretEvent {
  Level level;
  Direction direction;  // of this side
  uint16_t suite;
  std::string secret;
};

struct Negotiated {
  uint16_t version = 0;
  uint16_t suite = 0;
  uint16_t group = 0;
  bool helloRetry = false;
  std::string alpn;
};

// A CompressedCertificate body (zlib 1, brotli 2, zstd 3) back to the Certificate message body of outLen bytes.
Result<std::string> DecompressCertificate(uint16_t alg, std::string_view in, size_t outLen);

class ClientSession {
 public:
  struct Options {
    ca::TLSConfigPtr config;  // roots, skip flag, clock, VerifyConnection, client certificate, server name
    std::string serverName;   // checked against the certificate when the config has none
    std::function<void(const SecretEvent&)> onSecret;
    bool disableSNI = false;  // no server_name is sent; the certificate is still checked for the name
  };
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
  bool PeerClosed() const;
  // Seals application data into records (queued for TakeOutput).
  Error Write(std::string_view data);
  // Queues close_notify.
  void CloseNotify();
  // Asks for new traffic keys both ways.
  Error KeyUpdate(bool requestPeer);

  const Negotiated& State() const;
  ca::ConnectionState ConnState() const;
  // RFC 8446 7.5.
  Result<std::string> ExportKeyingMaterial(std::string_view label, std::string_view context, size_t len) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::tls
