// The TLS client configuration every TLS endpoint of the kernel is completed into: what to trust, how to check
// the peer, which clock to read and which client certificate to present. It names no TLS library, so each
// transport maps it onto its own stack.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::ca {

// A set of trusted certificates. The kernel's pool is shared and grows in place, so it stays readable while a
// certificate is added.
class CertPool {
 public:
  CertPool();
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;

  // Adds every CERTIFICATE block of pem; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds one DER certificate.
  Error AddDER(std::string_view der);
  // Adds the operating system's roots; fails when they cannot be read.
  Error AddSystemRoots();
  // The operating system's roots, read on the first use of the pool's store (or by LoadDeferred) rather than
  // now: most configurations never verify a chain, and the store is over a megabyte.
  void DeferSystemRoots();
  // Reads the deferred roots now, once; blocks, so keep it off the io threads.
  void LoadDeferred() const;
  // True when nothing is left to read.
  bool Loaded() const;
  // Certificates added so far (the system roots count as they were read).
  size_t Len() const;

  struct Impl;
  // The deferred roots are read first when they are still pending.
  Impl& impl() const;

 private:
  std::unique_ptr<Impl> impl_;
};
using CertPoolPtr = std::shared_ptr<CertPool>;

// A certificate chain (leaf first) and its private key, as a server or a client presents it.
class KeyPair {
 public:
  ~KeyPair();
  // DER bytes of each certificate, leaf first.
  const std::vector<std::string>& ChainDER() const;

  struct Impl;
  explicit KeyPair(std::unique_ptr<Impl> impl);
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};
using KeyPairPtr = std::shared_ptr<const KeyPair>;

using TimeSource = std::function<std::chrono::system_clock::time_point()>;

// What a finished handshake tells a connection-verification callback.
struct ConnectionState {
  std::vector<std::string> PeerCertificates;  // DER, leaf first, as received
  std::string ServerName;
  std::string NegotiatedProtocol;
};

struct TLSConfig {
  TimeSource Time;                // none: the system clock
  CertPoolPtr RootCAs;            // none: the operating system's roots
  bool InsecureSkipVerify = false;  // no chain and name check (a pin in VerifyConnection replaces it)
  std::function<Error(const ConnectionState&)> VerifyConnection;
  std::function<Result<KeyPairPtr>()> GetClientCertificate;
  std::vector<std::string> NextProtos;  // ALPN, in preference order
  std::string ServerName;
  // Encrypted Client Hello: the server's ECHConfigList (empty: not offered); only the own engine speaks it.
  std::vector<uint8_t> EncryptedClientHelloConfigList;
  uint16_t MinVersion = 0, MaxVersion = 0;  // 0: unset
};
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

}  // namespace korvel::ca
