#include "korvel/component/ca/ssl_session.h"

#include <openssl/err.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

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
  // An end met after bytes were handed out waits for the next call, so those bytes are never lost to it.
  if (deferred_) co_return Fail(std::exchange(deferred_, Error()));
  size_t got = 0;
  for (;;) {
    int n, err;
    bool more, answer;
    Error fail;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      n = SSL_read(ssl_, buf.data() + got, static_cast<int>(std::min<size_t>(buf.size() - got, INT32_MAX)));
      err = SSL_get_error(ssl_, n);
      if (n > 0) got += static_cast<size_t>(n);
      // Each call opens one record: go on while more has arrived and there is room, but never wait for it.
      more = n > 0 && got < buf.size() && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0);
      answer = BIO_ctrl_pending(wbio_) > 0;
      if (n <= 0 && err == SSL_ERROR_ZERO_RETURN) fail = ErrEOF();
      else if (n <= 0 && err != SSL_ERROR_WANT_READ) fail = Error(SSLError("tls: read failed"));
    }
    // Reading may answer the peer (a key update): send that in order with the writes.
    if (answer) {
      if (auto e = co_await flush(); e && got == 0) co_return Fail(e);
    }
    if (more) continue;
    if (got > 0) {
      if (fail) deferred_ = std::move(fail);
      co_return got;
    }
    if (fail) co_return Fail(fail);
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

// Reads once from the raw connection into the session: as much as has arrived, up to several full records.
net::Task<Error> SslSession::fill() {
  if (in_.empty()) in_.resize(kReadAhead);
  auto r = co_await raw_->Read(std::span(in_));
  if (!r) co_return r.error();
  std::lock_guard lk(mu_);
  BIO_write(rbio_, in_.data(), static_cast<int>(*r));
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
  // Only the holder of the turn touches out_, so it is kept from one flush to the next.
  size_t n;
  {
    std::lock_guard lk(mu_);
    n = BIO_ctrl_pending(wbio_);
    if (out_.size() < n) out_.resize(n);
    if (n) n = static_cast<size_t>(std::max(BIO_read(wbio_, out_.data(), static_cast<int>(n)), 0));
  }
  Error e;
  if (n) {
    auto w = co_await raw_->Write(std::span<const std::byte>(out_.data(), n));
    if (!w) e = w.error();
  }
  // A relay's chunks reuse the buffer; one large write does not keep its size for the connection's life.
  if (out_.size() > 2 * kReadAhead) std::vector<std::byte>().swap(out_);
  turn_.TryRecv();
  co_return e;
}

}  // namespace korvel::ca
