// The option record of the HTTP, SOCKS and mixed inbounds, and the listener set-up they share: a TCP listen
// through the inbound listen helpers, optionally inside TLS with a client-certificate policy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/listener/auth/auth.h"

namespace korvel::listener {

// How much a REALITY fallback connection may carry before it is throttled.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;
};

// Server REALITY options; REALITY replaces TLS when PrivateKey is non-empty.
struct RealityOptions {
  std::string Dest;
  std::string PrivateKey;
  std::vector<std::string> ShortID;
  std::vector<std::string> ServerNames;
  std::string MaxTimeDifference;
  std::string Proxy;
  RealityLimitFallback LimitFallbackUpload;
  RealityLimitFallback LimitFallbackDownload;
};

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  AuthStorePtr AuthStore;  // none: the default authentication store
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  RealityOptions RealityConfig;
};

// Listens on cfg.Listen and wraps the socket as the record asks. Errors: the listen's, the key pair's and CA
// pool's loading errors, "certificate is unavailable in reality" and "client-auth is unavailable in reality".
// An ECH key or a REALITY key is refused for now ("... not supported yet").
Result<net::ListenerPtr> ListenAuthServer(const AuthServer& cfg);

}  // namespace korvel::listener
