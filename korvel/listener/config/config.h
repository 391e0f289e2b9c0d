// The option record of the HTTP, SOCKS and mixed inbounds, and the listener set-up they share: a TCP listen
// through the inbound listen helpers, optionally inside TLS with a client-certificate policy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"
#include "korvel/listener/auth/auth.h"
#include "korvel/listener/config/option_record.h"

namespace korvel::listener {

// How much a REALITY fallback connection may carry before it is throttled.
struct RealityLimitFallback {
  uint64_t AfterBytes = 0;
  uint64_t BytesPerSec = 0;
  uint64_t BurstBytesPerSec = 0;

  using Self = RealityLimitFallback;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::AfterBytes, "AfterBytes", "AfterBytes"),
                           record::Field(&Self::BytesPerSec, "BytesPerSec", "BytesPerSec"),
                           record::Field(&Self::BurstBytesPerSec, "BurstBytesPerSec", "BurstBytesPerSec"));
  }
  KORVEL_RECORD_FIELDS(RealityLimitFallback, "inbound")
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

  using Self = RealityOptions;
  static constexpr auto Members() {
    return std::make_tuple(record::Field(&Self::Dest, "Dest", "Dest"),
                           record::Field(&Self::PrivateKey, "PrivateKey", "PrivateKey"),
                           record::Field(&Self::ShortID, "ShortID", "ShortID"),
                           record::Field(&Self::ServerNames, "ServerNames", "ServerNames"),
                           record::Field(&Self::MaxTimeDifference, "MaxTimeDifference", "MaxTimeDifference"),
                           record::Field(&Self::Proxy, "Proxy", "Proxy"),
                           record::Field(&Self::LimitFallbackUpload, "LimitFallbackUpload", "LimitFallbackUpload"),
                           record::Field(&Self::LimitFallbackDownload, "LimitFallbackDownload",
                                         "LimitFallbackDownload"));
  }
  KORVEL_RECORD_FIELDS(RealityOptions, "inbound")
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
  std::vector<std::string> ALPN;  // offered by the TLS server, in preference order
};

// Listens on cfg.Listen and wraps the socket as the record asks. Errors: the listen's, the key pair's and CA
// pool's loading errors, "certificate is unavailable in reality" and "client-auth is unavailable in reality".
// With an ECH key the own TLS engine serves (LoadECHKey's errors); a REALITY key puts the port behind REALITY.
Result<net::ListenerPtr> ListenAuthServer(const AuthServer& cfg);

}  // namespace korvel::listener
