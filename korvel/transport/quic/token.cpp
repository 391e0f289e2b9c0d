/*
 * Derives two keys from one secret with HMAC-SHA256. One seals Retry and NEW_TOKEN tokens with
 * AES-256-GCM, laid out as kind, nonce, ciphertext and tag; Open reverses that and then checks the
 * age. The other yields stateless reset tokens, which BuildStatelessReset puts at the end of an
 * otherwise random packet. Separately, two mutex-guarded stores keep tokens and sessions by name,
 * newest first, and remove what they hand out.
 */
#include "korvel/transport/quic/token.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace korvel::quic {
namespace {

constexpr uint8_t kRetryToken = 0x52, kNewToken = 0x4e;
constexpr size_t kTokenNonceLen = 12, kTokenTagLen = 16;

std::array<uint8_t, 32> hmac(View key, std::string_view label, View data = {}) {
  std::array<uint8_t, 32> out{};
  unsigned len = 32;
  // Sized first: g++ 12 sees out-of-bounds copies in a growing insert at -O2.
  Bytes in(label.size() + data.size());
  std::memcpy(in.data(), label.data(), label.size());
  if (!data.empty()) std::memcpy(in.data() + label.size(), data.data(), data.size());
  HMAC(EVP_sha256(), key.data(), int(key.size()), in.data(), in.size(), out.data(), &len);
  return out;
}

int64_t seconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool aead(bool seal, const std::array<uint8_t, 32>& key, const uint8_t* nonce, View aad, const uint8_t* in,
          size_t n, uint8_t* out, uint8_t* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce, seal ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), int(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, out, &len, in, int(n)) == 1;
  // GCM needs the expected tag before the final call, which does the comparison; when sealing, the
  // tag exists only after that call. On a mismatch out already holds unauthenticated bytes, so the
  // caller must drop them.
  if (ok && !seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTokenTagLen, tag) == 1;
  if (ok) ok = EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
  if (ok && seal) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTokenTagLen, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

Bytes aadOf(uint8_t kind, const std::string& addr) {
  // The address is not carried in the token: Open rebuilds these bytes from the sender's address,
  // so a token presented from elsewhere fails the tag check. The kind byte keeps one kind from
  // opening as the other.
  Bytes a(1 + addr.size());
  a[0] = kind;
  std::memcpy(a.data() + 1, addr.data(), addr.size());
  return a;
}

void putCID(Bytes& b, const ConnectionID& c) {
  b.push_back(c.len);
  b.insert(b.end(), c.b.begin(), c.b.begin() + c.len);
}

}  // namespace

EndpointKeys::EndpointKeys(std::string_view key) {
  Bytes k(key.begin(), key.end());
  if (k.empty()) {
    k.resize(32);
    RAND_bytes(k.data(), 32);
  }
  // Distinct labels turn the one secret into two keys, so sealing and resets never share one.
  sealKey_ = hmac(k, "quic token key");
  resetKey_ = hmac(k, "quic stateless reset key");
}

namespace {
Bytes sealToken(const std::array<uint8_t, 32>& key, uint8_t kind, const std::string& addr, const Bytes& plain) {
  Bytes t(1 + kTokenNonceLen + plain.size() + kTokenTagLen);
  t[0] = kind;
  RAND_bytes(t.data() + 1, kTokenNonceLen);
  Bytes aad = aadOf(kind, addr);
  aead(true, key, t.data() + 1, aad, plain.data(), plain.size(), t.data() + 1 + kTokenNonceLen,
       t.data() + 1 + kTokenNonceLen + plain.size());
  return t;
}

Bytes timeBytes(SystemTime now) {
  Bytes b(8);
  uint64_t s = uint64_t(seconds(now));
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(s >> (56 - 8 * i));
  return b;
}
}  // namespace

Bytes EndpointKeys::SealRetry(const std::string& addr, const ConnectionID& odcid, const ConnectionID& retryScid,
                              SystemTime now) const {
  Bytes p = timeBytes(now);
  putCID(p, odcid);
  putCID(p, retryScid);
  return sealToken(sealKey_, kRetryToken, addr, p);
}

Bytes EndpointKeys::SealNewToken(const std::string& ip, SystemTime now) const {
  return sealToken(sealKey_, kNewToken, ip, timeBytes(now));
}

std::optional<EndpointKeys::Opened> EndpointKeys::Open(View token, const std::string& addr, const std::string& ip,
                                                       SystemTime now) const {
  // The shortest token has 1 + 12 + 8 + 16 = 37 bytes, a time without IDs. The check also keeps n
  // from wrapping below zero and guarantees the 8 time bytes read later.
  if (token.size() < 1 + kTokenNonceLen + 8 + kTokenTagLen) return std::nullopt;
  uint8_t kind = token[0];
  if (kind != kRetryToken && kind != kNewToken) return std::nullopt;
  size_t n = token.size() - 1 - kTokenNonceLen - kTokenTagLen;
  Bytes plain(n);
  Bytes tag(token.end() - kTokenTagLen, token.end());
  Bytes aad = aadOf(kind, kind == kRetryToken ? addr : ip);
  if (!aead(false, sealKey_, token.data() + 1, aad, token.data() + 1 + kTokenNonceLen, n, plain.data(), tag.data()))
    return std::nullopt;
  int64_t at = 0;
  for (int i = 0; i < 8; ++i) at = at << 8 | plain[i];
  auto life = kind == kRetryToken ? std::chrono::duration_cast<std::chrono::seconds>(kRetryLifetime)
                                  : std::chrono::duration_cast<std::chrono::seconds>(kNewTokenLifetime);
  // Ages count in whole seconds and the limit itself still passes: a Retry token sealed at 100
  // opens at 110 but not at 111.
  int64_t t = seconds(now);
  // A token from the future is a clock step or a forgery: refused alike.
  if (t < at || t - at > life.count()) return std::nullopt;
  Opened o;
  o.retry = kind == kRetryToken;
  if (o.retry) {
    size_t off = 8;
    for (ConnectionID* c : {&o.odcid, &o.retryScid}) {
      // The IDs come in the order SealRetry wrote them. Each length is checked before its bytes
      // are read, so a plaintext that ends early gives no token instead of a read past plain.
      if (off >= n || plain[off] > kMaxCIDLen || off + 1 + plain[off] > n) return std::nullopt;
      *c = ConnectionID(View(plain.data() + off + 1, plain[off]));
      off += 1 + plain[off];
    }
  }
  return o;
}

std::array<uint8_t, 16> EndpointKeys::ResetToken(const ConnectionID& cid) const {
  // The result depends only on the key and the ID, so it can be computed again for a connection of
  // which no state is left.
  auto h = hmac(resetKey_, "reset", cid.view());
  std::array<uint8_t, 16> t;
  std::copy_n(h.begin(), 16, t.begin());
  return t;
}

Bytes BuildStatelessReset(const std::array<uint8_t, 16>& token, size_t n) {
  constexpr size_t kMin = 21;
  // n = 21 gets no answer, n = 22 gives 21 bytes, and from n = 44 on the size stays at 43.
  if (n <= kMin) return {};
  // One byte shorter than what it answers, and no longer than a short packet needs to look like one.
  size_t size = std::min<size_t>(n - 1, 43);
  Bytes b(size);
  RAND_bytes(b.data(), int(size - 16));
  b[0] = uint8_t(0x40 | (b[0] & 0x3f));
  std::copy(token.begin(), token.end(), b.end() - 16);
  return b;
}

void TokenStore::Put(const std::string& key, Bytes token) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](auto& e) { return e.first == key; });
  std::deque<Bytes> list;
  if (it != lru_.end()) {
    list = std::move(it->second);
    lru_.erase(it);
  }
  // The newest token goes first in its list and its name first in lru_, so both trims can drop the
  // oldest from the back.
  list.push_front(std::move(token));
  while (list.size() > perName_) list.pop_back();
  lru_.emplace_front(key, std::move(list));
  while (lru_.size() > names_) lru_.pop_back();
}

std::optional<Bytes> TokenStore::Pop(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](auto& e) { return e.first == key; });
  if (it == lru_.end()) return std::nullopt;
  Bytes t = std::move(it->second.front());
  it->second.pop_front();
  // A name leaves with its last token, so that a later Pop finds no entry rather than an empty
  // list. Pop does not move the name forward; only Put does.
  if (it->second.empty()) lru_.erase(it);
  return t;
}

size_t TokenStore::Size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [k, l] : lru_) n += l.size();
  return n;
}

void SessionStore::Put(const std::string& key, StoredSession s) {
  std::lock_guard lk(mu_);
  // An older session under this name goes first, so a name has at most one entry and Take has
  // nothing to choose between.
  lru_.erase(std::remove_if(lru_.begin(), lru_.end(), [&](auto& e) { return e.first == key; }), lru_.end());
  lru_.emplace_front(key, std::move(s));
  while (lru_.size() > names_) lru_.pop_back();
}

std::optional<StoredSession> SessionStore::Take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(lru_.begin(), lru_.end(), [&](auto& e) { return e.first == key; });
  if (it == lru_.end()) return std::nullopt;
  StoredSession s = std::move(it->second);
  lru_.erase(it);
  return s;
}

size_t SessionStore::Size() const {
  std::lock_guard lk(mu_);
  return lru_.size();
}

}  // namespace korvel::quic
