// One OpenSSL session over a stream connection through memory BIOs: the record pumping that the TLS client and
// the TLS listeners share (this module's and the listeners' sources only: it names OpenSSL types).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"

namespace korvel::ca {

class SslSession {
 public:
  explicit SslSession(net::ConnPtr raw);
  ~SslSession();
  SslSession(const SslSession&) = delete;
  SslSession& operator=(const SslSession&) = delete;

  // Takes `ssl` over and connects it to the memory BIOs.
  void Attach(SSL* ssl);
  SSL* ssl() const { return ssl_; }
  // Guards every call into the session.
  std::mutex& mutex() const { return mu_; }
  const net::ConnPtr& raw() const { return raw_; }

  // Drives the handshake to its end. When OpenSSL gives up, `failure` (run under the session's lock) names why.
  net::Task<Error> Handshake(const std::function<Error()>& failure);
  // Hands out every opened byte that fits, from as many records as have already arrived.
  net::Task<Result<size_t>> Read(std::span<std::byte> buf);
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf);
  // Sends close_notify, then shuts the raw connection's write side; reads go on to the peer's own end.
  net::Task<Error> CloseWrite();

  // For a flow that takes the connection over below the session (net::SecureLayer).
  bool HandshakeComplete() const;
  uint16_t Version() const;
  // The opened bytes of the current record not yet read, then the received bytes not yet opened; each once.
  std::vector<std::byte> TakeInput();
  std::vector<std::byte> TakeRawInput();

 private:
  net::Task<Error> fill();
  net::Task<Error> flush();

  net::ConnPtr raw_;
  mutable std::mutex mu_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  Chan<int> turn_;
  // Room for several records of the largest size, so that a full record never takes two reads.
  static constexpr size_t kReadAhead = 65536;
  std::vector<std::byte> in_;
  std::vector<std::byte> out_;
  Error deferred_;
};

}  // namespace korvel::ca
