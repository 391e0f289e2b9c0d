// The restls client: a real TLS 1.3 or 1.2 handshake with the server the node impersonates, the client proven by
// the session id (or, for TLS 1.2, its key exchange) and the node by a masked record, then the inner stream in
// application-data records shaped by a restls-script and authenticated with BLAKE3 keyed hashes of the password's
// secret. A server that does not prove itself is spoken to as the plain TLS server it is.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/tls/client.h"
#include "korvel/component/tls/fingerprint.h"

namespace korvel::restls {

// One script line: the record's data and padding come to Len (Len + a uniform draw below Span when Redraw), and
// it asks the peer for Response records in reply.
struct ScriptLine {
  int Len = 0;
  int Span = 0;
  bool Redraw = false;
  int Response = 0;
};
// "a", "a~b", "a?b", each optionally "<n", joined by ","; spaces removed, empty items skipped. "?" lines are drawn
// here, once.
Result<std::vector<ScriptLine>> ParseScript(std::string_view text);

// The configuration made once per outbound.
struct Config {
  std::string Host;
  std::array<uint8_t, 32> Secret{};
  bool TLS12 = false;
  std::vector<ScriptLine> Script;
  std::optional<tls::ClientHelloID> Identity;
  // TLS 1.2: the latest session the real server's ticket resumes, shared by the outbound's connections.
  struct Tickets {
    std::mutex mu;
    tls::Session12Ptr session;
  };
  std::shared_ptr<Tickets> Sessions = std::make_shared<Tickets>();
};
using ConfigPtr = std::shared_ptr<const Config>;

// "restls: invalid version hint %q" and the script's errors; the default client script when script is empty.
Result<ConfigPtr> NewRestlsConfig(std::string host, std::string_view password, std::string_view versionHint,
                                  std::string_view script, const std::string& clientFingerprint);

// BLAKE3 derive_key("restls-traffic-key", password).
std::array<uint8_t, 32> SecretOf(std::string_view password);

class Restls;
using RestlsPtr = std::shared_ptr<Restls>;

// Runs the handshake over conn. A server that cannot be authenticated fails it, with the TLS session closed as a
// browser would close it.
net::Task<Result<RestlsPtr>> NewRestls(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg);
// The handshake alone: against a server that cannot be authenticated the result is a plain TLS connection to it.
net::Task<Result<RestlsPtr>> Handshake(ContextPtr ctx, net::ConnPtr conn, ConfigPtr cfg);
Error ErrUnauthenticated();

class Restls final : public net::Conn {
 public:
  struct state;
  explicit Restls(std::shared_ptr<state> s);
  ~Restls() override;
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  Error Close() override;
  HostPort LocalAddr() const override;
  HostPort RemoteAddr() const override;
  Error SetReadDeadline(net::Deadline t) override;
  Error SetWriteDeadline(net::Deadline t) override;
  net::Wrapper* Upstream() const override;
  // False when the server did not prove itself and this is a plain TLS connection.
  bool Authenticated() const;
  // Sends the TLS session's close_notify.
  net::Task<Error> CloseNotify();

 private:
  std::shared_ptr<state> s_;
};

// The record codec both sides share, for tests and the fuzz target: one direction's counter and state.
struct RecordKeys {
  std::array<uint8_t, 32> Secret{};
  std::string ServerRandom;
  bool ClientToServer = true;
  // TLS 1.2 AES-GCM: each record carries the explicit nonce counter + 1 after its header.
  bool ExplicitNonce = false;
};
// A record of data and padding bytes of padding carrying command (0 none, else Response(n) as 0x01nn); the
// counter is the direction's record number; clientFinished is absorbed when non-empty.
std::string SealRecord(const RecordKeys& k, uint64_t counter, std::string_view data, size_t padding,
                       uint16_t command, std::string_view clientFinished);
struct Opened {
  std::string Data;
  uint16_t Command = 0;
};
// None when the record is no restls record of this counter (its MAC fails) or its lengths do not add up.
std::optional<Opened> OpenRecord(const RecordKeys& k, uint64_t counter, std::string_view record,
                                 std::string_view clientFinished);

}  // namespace korvel::restls
