// TLS on a stream a transport has already dialled: the options record, its plain client configuration and the
// one wrapping routine. A known "client-fingerprint" sends that browser's hello through the own TLS 1.3 engine,
// which also carries REALITY and Encrypted Client Hello (a Chrome hello when no fingerprint is named).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"
#include "korvel/component/ca/config.h"
#include "korvel/component/ech/config.h"
#include "korvel/component/tls/reality.h"

namespace korvel::tls {

// Settings of Encrypted Client Hello: where the server's ECHConfigList comes from.
struct ECHConfig {
  ech::Config Client;
};

struct TLSConfig {
  std::string Host;  // SNI, and the name checked against the certificate
  bool SkipCertVerify = false;
  std::string FingerPrint;  // SHA-256 pin: replaces chain verification
  std::string Certificate;  // client certificate (inline PEM or path)
  std::string PrivateKey;
  std::string ClientFingerprint;  // empty or "none": the standard client
  std::vector<std::string> NextProtos;
  std::shared_ptr<const ECHConfig> ECH;
  std::shared_ptr<const RealityConfig> Reality;

  // A new plain client configuration: name, skip flag and ALPN, completed with the kernel's clock, roots,
  // pin and client certificate.
  Result<ca::TLSConfigPtr> ToStdConfig() const;
};

// "tls: REALITY needs a browser client hello; set client-fingerprint"
const Error& ErrRealityNeedsFingerprint();

// The TLS client over stream, its handshake bounded by ctx. stream stays the caller's on failure (it is not
// closed); on success the returned stream owns it.
net::Task<Result<net::ConnPtr>> StreamTLSConn(ContextPtr ctx, net::ConnPtr stream, const TLSConfig& cfg);

// The state (agreed ALPN protocol, server name, peer chain) of the first TLS client along c's chain; none when
// the chain runs no TLS.
std::optional<ca::ConnectionState> GetTLSConnectionState(net::Wrapper* c);

}  // namespace korvel::tls
