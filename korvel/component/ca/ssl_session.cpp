// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "korvel/component/ca/ssl_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "korvel/component/ca/native.h"

namespace korvel::ca {

SslSession::SslSession(net::ConnPtr raw) : raw_(std::move(raw)), turn_(1) {}

SslSession::~SslSession() {
  if (ssl_) SSL_free(ssl_);
}

void SslSession::Attach(SSL* ssl) {
  ssl_ = ssl;
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
}

net::Task<Error> SslSession::Handshake(const std::function<Error()>& failure) {
  for (;;) {
    int r, err;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      r = SSL_do_handshake(ssl_);
      err = SSL_get_error(ssl_, r);
    }
    if (auto e = co_await flush()) co_return e;
    if (r == 1) co_return Error();
    if (err == SSL_ERROR_WANT_READ) {
      if (auto e = co_await fill()) co_return e;
      continue;
    }
    std::lock_guard lk(mu_);
    co_return failure();
  }
}

net::Task<Result<size_t>> SslSession::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    int n, err;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT32_MAX)));
      err = SSL_get_error(ssl_, n);
    }
    // Reading may answer the peer (a key update): send that in order with the writes.
    if (auto e = co_await flush(); e && n <= 0) co_return Fail(e);
    if (n > 0) co_return static_cast<size_t>(n);
    if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF());
    if (err != SSL_ERROR_WANT_READ) co_return Fail(Error(SSLError("tls: read failed")));
    if (auto e = co_await fill()) co_return Fail(e);
  }
}

net::Task<Result<size_t>> SslSession::Write(std::span<const std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    int n;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      // A memory sink never pushes back, so each call takes the whole chunk or fails.
      n = SSL_write(ssl_, buf.data() + done, static_cast<int>(std::min<size_t>(buf.size() - done, 1 << 20)));
    }
    if (n <= 0) co_return Fail(Error(SSLError("tls: write failed")));
    done += static_cast<size_t>(n);
    if (auto e = co_await flush()) co_return Fail(e);
  }
  co_return done;
}

net::Task<Error> SslSession::CloseWrite() {
  {
    std::lock_guard lk(mu_);
    ERR_clear_error();
    // One way: SSL_read still takes what the peer sends until its own close_notify.
    SSL_shutdown(ssl_);
  }
  if (auto e = co_await flush()) co_return e;
  co_return raw_->CloseWrite();
}

bool SslSession::HandshakeComplete() const {
  std::lock_guard lk(mu_);
  return SSL_is_init_finished(ssl_) == 1;
}

uint16_t SslSession::Version() const {
  std::lock_guard lk(mu_);
  return SSL_is_init_finished(ssl_) == 1 ? static_cast<uint16_t>(SSL_version(ssl_)) : 0;
}

std::vector<std::byte> SslSession::TakeInput() {
  std::lock_guard lk(mu_);
  std::vector<std::byte> out;
  // With bytes pending, SSL_read returns them from the record already opened and reads nothing further.
  for (int n; (n = SSL_pending(ssl_)) > 0;) {
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(n));
    int got = SSL_read(ssl_, out.data() + at, n);
    out.resize(at + static_cast<size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  return out;
}

std::vector<std::byte> SslSession::TakeRawInput() {
  std::lock_guard lk(mu_);
  // Records are read from the memory source one at a time (no read-ahead), so all that is unopened is there.
  std::vector<std::byte> out(BIO_ctrl_pending(rbio_));
  if (!out.empty()) out.resize(static_cast<size_t>(std::max(BIO_read(rbio_, out.data(), static_cast<int>(out.size())), 0)));
  return out;
}

// Reads once from the raw connection into the session.
net::Task<Error> SslSession::fill() {
  auto r = co_await raw_->Read(std::span(in_, sizeof in_));
  if (!r) co_return r.error();
  std::lock_guard lk(mu_);
  BIO_write(rbio_, in_, static_cast<int>(*r));
  co_return Error();
}

// Sends what the session produced. Whoever holds the turn takes everything produced so far, so records leave in
// the order they were made whichever task made them.
net::Task<Error> SslSession::flush() {
  size_t pending;
  {
    std::lock_guard lk(mu_);
    pending = BIO_ctrl_pending(wbio_);
  }
  if (pending == 0) co_return Error();
  if (auto r = co_await turn_.Send(0); !r) co_return r.error();
  std::string out;
  {
    std::lock_guard lk(mu_);
    size_t n = BIO_ctrl_pending(wbio_);
    out.resize(n);
    if (n) BIO_read(wbio_, out.data(), static_cast<int>(n));
  }
  Error e;
  if (!out.empty()) {
    auto w = co_await raw_->Write(std::as_bytes(std::span(out.data(), out.size())));
    if (!w) e = w.error();
  }
  turn_.TryRecv();
  co_return e;
}

}  // namespace korvel::ca
