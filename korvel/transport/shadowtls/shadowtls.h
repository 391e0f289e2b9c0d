// The ShadowTLS wrapper: a real TLS handshake with a third-party site, relayed by the node, after which the
// connection carries the inner protocol (raw in version 1, in application-data records from version 2 on, with
// HMAC-chained tags in version 3). Client and server sides.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/tls/client.h"

namespace korvel::shadowtls {

// The ShadowTLS plugin options of a Shadowsocks proxy.
struct ShadowTLSOption {
  std::string Password;
  std::string Host;  // the TLS server name
  std::string Fingerprint;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientFingerprint;
  bool SkipCertVerify = false;
  int Version = 2;
  std::vector<std::string> ALPN;
};

// Makes the TLS client session the handshake runs on (not started: the engine marks its hello in version 3).
using SessionFactory = std::function<Result<std::unique_ptr<tls::ClientSession>>()>;

// The client exchange over conn: the TLS handshake through the node, then the data connection.
net::Task<Result<net::ConnPtr>> ClientHandshake(net::ConnPtr conn, int version, std::string password, bool strict,
                                                SessionFactory factory);

// Configures the TLS client from the option (roots, pin, client certificate, version cap, fingerprint) and runs the
// client exchange.
net::Task<Result<net::ConnPtr>> NewShadowTLS(ContextPtr ctx, net::ConnPtr conn, const ShadowTLSOption& option);

// The session the client would run, for inspecting its hello.
Result<std::unique_ptr<tls::ClientSession>> MakeSession(const ShadowTLSOption& option, ca::TLSConfigPtr cfg);

// Server side.
enum class WildcardSNI { Off, Authed, All };

// Opens a connection to a handshake server "host:port".
using HandshakeDialer = std::function<net::Task<Result<net::ConnPtr>>(ContextPtr, std::string dest)>;

struct ServerUser {
  std::string Name;
  std::string Password;
};

struct ServerConfig {
  int Version = 3;
  std::string Password;
  std::vector<ServerUser> Users;
  std::string Handshake;                               // fallback handshake server, host:port
  std::map<std::string, std::string> HandshakeForName;  // server name -> host:port (versions 2 and 3)
  bool StrictMode = false;
  WildcardSNI Wildcard = WildcardSNI::Off;
  HandshakeDialer Dial;
};

struct Accepted {
  net::ConnPtr Conn;  // the data connection
  std::string User;   // the name of the user whose password matched, empty for the main password or version 1
};

// The configuration's own faults: a version outside 1-3, no fallback handshake server, no dialer.
Error CheckServerConfig(const ServerConfig& cfg);

// Serves one accepted connection: on success the data connection; an unauthenticated one is relayed to the
// handshake server until it ends, and the result is then an error.
net::Task<Result<Accepted>> ServerHandshake(ContextPtr ctx, net::ConnPtr conn, const ServerConfig& cfg);

// Wire pieces shared with the tests and fuzz targets.
namespace wire {
// The running HMAC-SHA1 of the protocol.
class Hmac {
 public:
  explicit Hmac(std::string_view key);
  Hmac(const Hmac&);
  Hmac& operator=(const Hmac&);
  ~Hmac();
  void Update(std::string_view data);
  // The first n bytes of the finalisation of a copy of the state.
  std::string Tag(size_t n) const;

 private:
  std::string opad_;
  void* ctx_ = nullptr;  // EVP_MD_CTX
};
std::string KeyXor(std::string_view password, std::string_view serverRandom);
// Marks a 32-byte session id of the hello with the password's tag.
void MarkSessionID(tls::ClientHello& hello, std::string_view password);
// Whether the ClientHello record carries the password's tag.
bool CheckClientHello(std::string_view record, std::string_view password);
// The server name of a ClientHello record, empty when none or unparsable.
std::string ServerNameOf(std::string_view record);
// The server random of a ServerHello record and whether it selects TLS 1.3; false when it is none.
bool ParseServerHello(std::string_view record, std::string& random, bool& tls13);
}  // namespace wire

}  // namespace korvel::shadowtls
