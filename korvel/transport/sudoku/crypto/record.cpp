/*
 * Cuts a byte stream into sealed records and turns received records back into a stream, with
 * separate keys and counters for each direction. Write seals a chunk, sends it whole and then lets
 * the sender decide on a new epoch; Read fetches one record, has the receiver check and open it,
 * and serves callers from the decoded rest. Each direction has its own mutex, and Rekey takes
 * both, so keys and counters change only between operations. With method "none" data passes
 * straight through.
 */
#include "korvel/transport/sudoku/crypto/record.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace korvel::sudoku::crypto {

namespace {

// OpenSSL loads its configuration on first use and keeps error state on the thread that did; doing it at start-up
// keeps that off the I/O threads.
[[maybe_unused]] const bool opensslReady = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;

// Releases a mutex that the coroutine has already locked, on each way out of the scope. Locking
// stays outside because a constructor cannot co_await.
struct unlocker {
  net::packet::AsyncMutex& mu;
  ~unlocker() { mu.Unlock(); }
};

struct ctxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Fills from the last byte backwards and drops bits that do not fit: 300 in two bytes becomes 01
// 2c.
void putBE(uint8_t* p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
uint64_t getBE(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

const Error& errAuth() {
  static const Error e("cipher: message authentication failed");
  return e;
}

Error wrap(const std::string& text, const Error& cause) { return Error::Wrap(text + cause.Text(), {cause}); }

// n is at most 8, the size of the local buffer.
Result<uint64_t> randomBE(int n) {
  // libsodium's source keeps no per-thread state on the I/O threads.
  if (sodium_init() < 0) return Fail("crypto/rand: random source failed");
  uint8_t b[8];
  randombytes_buf(b, size_t(n));
  return getBE(b, n);
}

}  // namespace

// The key is loaded once into both contexts by make; Seal and Open then set only the nonce, each
// on its own context.
struct recordAEAD::impl {
  std::unique_ptr<EVP_CIPHER_CTX, ctxFree> enc, dec;
};

// Defined here, where impl is complete, because unique_ptr needs the full type to delete it.
recordAEAD::~recordAEAD() = default;

Result<std::unique_ptr<recordAEAD>> recordAEAD::make(const std::string& method, std::span<const uint8_t> key) {
  const EVP_CIPHER* cipher = nullptr;
  if (method == "aes-128-gcm") {
    cipher = EVP_aes_128_gcm();
    // The key must hold at least this many bytes. Epoch keys are 32 bytes of HMAC output, so
    // AES-128 uses their first half.
    key = key.first(16);
  } else if (method == "chacha20-poly1305") {
    cipher = EVP_chacha20_poly1305();
    key = key.first(32);
  } else {
    return Fail("unsupported cipher: " + method);
  }
  std::unique_ptr<recordAEAD> a(new recordAEAD());
  a->p_ = std::make_unique<impl>();
  a->p_->enc.reset(EVP_CIPHER_CTX_new());
  a->p_->dec.reset(EVP_CIPHER_CTX_new());
  if (!a->p_->enc || !a->p_->dec ||
      EVP_EncryptInit_ex(a->p_->enc.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(a->p_->dec.get(), cipher, nullptr, key.data(), nullptr) != 1) {
    return Fail("cipher setup failed");
  }
  int ivLen = EVP_CIPHER_CTX_get_iv_length(a->p_->enc.get());
  if (ivLen != 12) return Fail("unexpected gcm nonce size: " + std::to_string(ivLen));
  return a;
}

Error recordAEAD::Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain, Bytes& out) {
  auto* c = p_->enc.get();
  // Bytes already in out, such as the length and nonce written by the sender, stay in front; a
  // failure shrinks out back to this size.
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  int len = 0;
  // Null cipher and key keep those set in make. The nonce goes in a second time with no output
  // buffer, which makes it additional data. Empty plaintext skips its update, leaving just the
  // 16-byte tag.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, nonce.data(), 12) != 1 ||
      (!plain.empty() && EVP_EncryptUpdate(c, out.data() + at, &len, plain.data(), int(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(c, out.data() + at + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + at + plain.size()) != 1) {
    out.resize(at);
    return Error("cipher seal failed");
  }
  return Error();
}

Error recordAEAD::Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> ct, Bytes& out) {
  if (ct.size() < 16) return errAuth();
  auto* c = p_->dec.get();
  size_t n = ct.size() - 16;
  out.resize(n);
  int len = 0;
  uint8_t tag[16];
  // The control call that sets the tag takes a non-const pointer, so the tag is copied out of the
  // const input.
  std::memcpy(tag, ct.data() + n, 16);
  uint8_t fin[16];
  // Decrypted bytes land in out before the final call checks the tag, so any failure clears them
  // and the caller gets no unauthenticated plaintext.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, nonce.data(), 12) != 1 ||
      (n > 0 && EVP_DecryptUpdate(c, out.data(), &len, ct.data(), int(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 || EVP_DecryptFinal_ex(c, fin, &len) != 1) {
    out.clear();
    return errAuth();
  }
  return Error();
}

Bytes deriveEpochKey(std::span<const uint8_t> base, uint32_t epoch, const std::string& method) {
  std::string msg = "sudoku-record:" + method;
  uint8_t e[4];
  putBE(e, epoch, 4);
  msg.append(reinterpret_cast<const char*>(e), 4);
  // libsodium rather than OpenSSL's HMAC: the latter leaves error-queue state on every I/O thread.
  Bytes out(crypto_auth_hmacsha256_BYTES);
  // The multi-part interface accepts a key of any length, while the one-shot call expects exactly
  // 32 bytes; base keys may be longer than that.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, base.data(), base.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

Result<std::unique_ptr<recordAEAD>> newAEADFor(const std::string& method, std::span<const uint8_t> base,
                                               uint32_t epoch) {
  if (method != "aes-128-gcm" && method != "chacha20-poly1305") return Fail("unsupported cipher: " + method);
  auto key = deriveEpochKey(base, epoch, method);
  return recordAEAD::make(method, key);
}

Error validateBaseKey(std::span<const uint8_t> key) {
  if (key.size() < 32) return Error("need at least 32 bytes, got " + std::to_string(key.size()));
  return Error();
}

Result<uint64_t> randomNonZeroUint64() {
  for (;;) {
    auto v = randomBE(8);
    if (!v) return v;
    // All ones is excluded because the sequence would wrap to 0 after a single record.
    if (*v != 0 && *v != ~uint64_t(0)) return v;
  }
}

Result<uint32_t> randomStartEpoch() {
  for (;;) {
    auto v = randomBE(4);
    if (!v) return Fail(v.error());
    // Clearing the top bit keeps the value within 31 bits: 0xFFFFFFFF becomes 0x7FFFFFFF. Zero is
    // drawn again.
    uint32_t e = uint32_t(*v) & 0x7FFFFFFFu;
    if (e != 0) return e;
  }
}

Error recordSender::seal(std::span<const uint8_t> chunk, Bytes& out) {
  // The cipher is built on first use and again after the epoch moves. Rekey empties the pointer,
  // which forces a rebuild even if the new epoch number equals the old one.
  if (!aead || aeadEpoch != epoch) {
    auto a = newAEADFor(method, base, epoch);
    if (!a) return a.error();
    aead = std::move(*a);
    aeadEpoch = epoch;
  }
  // This is 65535 - 12 - 16 = 65507 bytes. The check comes before the sequence moves and before
  // out is touched.
  size_t max = kMaxRecordBody - kRecordHeader - aead->Overhead();
  if (chunk.size() > max) return Error("frame too large");
  std::array<uint8_t, 12> nonce;
  putBE(nonce.data(), epoch, 4);
  putBE(nonce.data() + 4, seq, 8);
  // The sequence moves before sealing, so a failed seal still uses up its nonce and no later
  // record repeats it.
  ++seq;
  // L leaves out its own two bytes: a 100-byte chunk gives 12 + 100 + 16 = 128, or 130 bytes sent.
  size_t L = kRecordHeader + chunk.size() + aead->Overhead();
  size_t at = out.size();
  out.resize(at + 2);
  putBE(out.data() + at, L, 2);
  out.insert(out.end(), nonce.begin(), nonce.end());
  return aead->Seal(nonce, chunk, out);
}

// The caller holds the write mutex. n counts plaintext, not the bytes sent.
Error recordSender::maybeBumpSendEpochLocked(size_t n) {
  if (method == "none") return Error();
  bytes += int64_t(n);
  // bytes is a running total that rotation does not reset, so the limit grows with each update:
  // the first change comes at 33554432, the second at 67108864.
  if (bytes >= kEpochBytes * (int64_t(epochUpdates) + 1)) {
    ++epoch;
    ++epochUpdates;
    // The sequence restarts at a random value; the receiver needs no notice, since it accepts any
    // sequence in a newer epoch.
    auto s = randomNonZeroUint64();
    if (!s) return wrap("rotate record seq: ", s.error());
    seq = *s;
  }
  return Error();
}

Error recordReceiver::validateRecvPosition(uint32_t e, uint64_t s) const {
  // The first record sets the position, whatever epoch and sequence it carries, because the sender
  // starts at random values.
  if (!initialized) return Error();
  if (e < epoch) return Error("replayed epoch: got " + std::to_string(e) + " want >=" + std::to_string(epoch));
  if (e == epoch) {
    if (s != seq) {
      return Error("out of order: epoch=" + std::to_string(e) + " got=" + std::to_string(s) +
                   " want=" + std::to_string(seq));
    }
    return Error();
  }
  // e is greater than epoch here, so the unsigned subtraction cannot wrap. From epoch 5, epochs 6
  // to 13 are accepted and 14 is refused.
  if (e - epoch > 8) return Error("epoch jump too large: got=" + std::to_string(e - epoch) + " want<=8");
  return Error();
}

Error recordReceiver::open(std::span<const uint8_t> body, Bytes& plain) {
  if (body.size() < kRecordHeader) return Error("frame too short");
  uint32_t e = uint32_t(getBE(body.data(), 4));
  uint64_t s = getBE(body.data() + 4, 8);
  // The position is checked before any key is derived, so a replayed or misplaced record costs no
  // decryption.
  if (auto err = validateRecvPosition(e, s)) return err;
  if (!aead || aeadEpoch != e) {
    auto a = newAEADFor(method, base, e);
    if (!a) return a.error();
    aead = std::move(*a);
    aeadEpoch = e;
  }
  std::span<const uint8_t, 12> nonce(body.data(), 12);
  if (auto err = aead->Open(nonce, body.subspan(kRecordHeader), plain)) {
    return wrap("decryption failed: epoch=" + std::to_string(e) + " seq=" + std::to_string(s) + ": ", err);
  }
  // The position moves only after the tag has been verified. A record that fails may leave aead on
  // its own epoch, but the aeadEpoch comparison above rebuilds it for the next one.
  epoch = e;
  seq = s + 1;
  initialized = true;
  return Error();
}

Result<std::shared_ptr<RecordConn>> RecordConn::New(net::ConnPtr c, std::string method,
                                                    std::span<const uint8_t> sendKey,
                                                    std::span<const uint8_t> recvKey) {
  if (!c) return Fail("nil conn");
  if (method.empty()) method = "chacha20-poly1305";
  if (method != "none") {
    if (auto e = validateBaseKey(sendKey)) return Fail(wrap("invalid send base key: ", e));
    if (auto e = validateBaseKey(recvKey)) return Fail(wrap("invalid recv base key: ", e));
  }
  std::shared_ptr<RecordConn> rc(new RecordConn());
  rc->c_ = std::move(c);
  rc->method_ = method;
  rc->send_.method = rc->recv_.method = method;
  rc->send_.base.assign(sendKey.begin(), sendKey.end());
  rc->recv_.base.assign(recvKey.begin(), recvKey.end());
  if (auto e = rc->resetTrafficState()) return Fail(e);
  return rc;
}

// Both random values are drawn before any counter changes, so a failure leaves the old counters in
// place. The receive side returns to uninitialised and will accept the peer's new random start.
Error RecordConn::resetTrafficState() {
  auto e = randomStartEpoch();
  if (!e) return wrap("initialize record counters: ", e.error());
  auto s = randomNonZeroUint64();
  if (!s) return wrap("initialize record counters: ", s.error());
  send_.epoch = *e;
  send_.seq = *s;
  send_.bytes = 0;
  send_.epochUpdates = 0;
  recv_.epoch = 0;
  recv_.seq = 0;
  recv_.initialized = false;
  return Error();
}

Error RecordConn::CloseWrite() {
  auto e = c_->CloseWrite();
  if (e && e.Is(net::ErrCloseWriteUnsupported())) return Error();
  return e;
}

net::Task<Error> RecordConn::Rekey(std::span<const uint8_t> sendKey, std::span<const uint8_t> recvKey) {
  if (method_ != "none") {
    if (auto e = validateBaseKey(sendKey)) co_return wrap("invalid send base key: ", e);
    if (auto e = validateBaseKey(recvKey)) co_return wrap("invalid recv base key: ", e);
  }
  // Both keys are copied before the first wait, so the caller's spans are not read after the locks
  // are obtained.
  Bytes s(sendKey.begin(), sendKey.end()), r(recvKey.begin(), recvKey.end());
  // Read and Write each take just one of these mutexes, so holding one while waiting for the other
  // cannot deadlock with them.
  co_await writeMu_.Lock();
  unlocker uw{writeMu_};
  co_await readMu_.Lock();
  unlocker ur{readMu_};
  send_.base = std::move(s);
  recv_.base = std::move(r);
  if (auto e = resetTrafficState()) co_return e;
  // Plaintext decoded under the old keys but not yet read is dropped.
  readBuf_.clear();
  readOff_ = 0;
  send_.aead.reset();
  recv_.aead.reset();
  send_.aeadEpoch = recv_.aeadEpoch = 0;
  co_return Error();
}

net::Task<Result<size_t>> RecordConn::Write(std::span<const std::byte> buf) {
  if (!c_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await c_->Write(buf);
  if (buf.empty()) co_return size_t(0);
  co_await writeMu_.Lock();
  unlocker u{writeMu_};
  std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  size_t done = 0;
  while (done < in.size()) {
    // 100000 bytes go out as two records, of 65507 and 34493 bytes. Each is sent in full before
    // the next is sealed, so one frame buffer is enough.
    auto chunk = in.subspan(done, std::min(in.size() - done, send_.maxPlaintext()));
    writeFrame_.clear();
    if (auto e = send_.seal(chunk, writeFrame_)) co_return Fail(e);
    if (auto e = co_await net::WriteFull(*c_, writeFrame_)) co_return Fail(e);
    done += chunk.size();
    if (auto e = send_.maybeBumpSendEpochLocked(chunk.size())) co_return Fail(e);
  }
  co_return done;
}

net::Task<Result<size_t>> RecordConn::Read(std::span<std::byte> buf) {
  if (!c_) co_return Fail(ErrNetClosing());
  if (method_ == "none") co_return co_await c_->Read(buf);
  co_await readMu_.Lock();
  unlocker u{readMu_};
  // An empty record carries nothing: read on rather than report a false end of stream.
  while (readOff_ == readBuf_.size()) {
    uint8_t lb[2];
    if (auto e = co_await net::ReadFull(*c_, lb)) co_return Fail(e);
    size_t L = size_t(getBE(lb, 2));
    // Two length bytes limit L to 65535, so body_ stays bounded. Anything too short for the tag is
    // refused later, in open.
    if (L < kRecordHeader) co_return Fail("frame too short");
    body_.resize(L);
    if (auto e = co_await net::ReadFull(*c_, body_)) co_return Fail(e);
    Bytes plain;
    if (auto e = recv_.open(body_, plain)) co_return Fail(e);
    readBuf_ = std::move(plain);
    readOff_ = 0;
  }
  // A small buffer takes part of the record and the rest waits: 1000 bytes read 400 at a time come
  // out as 400, 400 and 200.
  size_t n = std::min(buf.size(), readBuf_.size() - readOff_);
  std::memcpy(buf.data(), readBuf_.data() + readOff_, n);
  readOff_ += n;
  co_return n;
}

}  // namespace korvel::sudoku::crypto
