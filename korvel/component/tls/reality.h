// The REALITY client settings the TLS layer consumes, and the client: a browser hello whose session id carries
// a sealed authenticator that only the proxy server can open; a server that knows the key answers with a
// certificate proving it, any other is the real site and gets an ordinary visit before the connection closes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/tls/fingerprint.h"
#include "korvel/component/tls/uconn.h"

namespace korvel::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

// The TLS client over conn for id, authenticated as REALITY. Errors: the hello's and the handshake's,
// "nil keyShareKeys" and "nil ecdheKey" (after 4 attempts, nothing written), "nil auth_key", and "REALITY
// authentication failed" (a real site answered: a fallback visit then owns conn and closes it).
net::Task<Result<UConnPtr>> GetRealityConn(ContextPtr ctx, net::ConnPtr conn, ClientHelloID id, std::string serverName,
                                           RealityConfig cfg);

// The 16-byte session-id plaintext: version 1.8.2, the Unix time (low 32 bits) and the short id.
std::string RealitySessionPlain(std::chrono::system_clock::time_point now, const std::array<uint8_t, 8>& shortID);

// The fallback visit's pause after the site's reply (5 to 14 s); tests replace it. Returns false when cut short.
using RealityFallbackWait = std::function<net::Task<bool>(std::chrono::nanoseconds)>;
void SetRealityFallbackWait(RealityFallbackWait w);

// How long the fallback visit may wait for the site's reply before its connection is closed (30 s; tests
// shorten it).
std::chrono::nanoseconds RealityFallbackLimit();
void SetRealityFallbackLimit(std::chrono::nanoseconds d);

}  // namespace korvel::tls
