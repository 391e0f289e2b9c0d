/*
 * Computes the tags and keys of ShadowTLS and reads fields straight from raw TLS records. The HMAC
 * is assembled from an OpenSSL SHA-1 context so that a tag can be taken in mid-stream while the
 * hash runs on. MarkSessionID and CheckClientHello are two ends of one calculation: both hash the
 * hello with the four tag bytes zeroed, so a change to one needs the same change in the other. The
 * parsers expect a record starting at its five-byte header.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "korvel/component/tls/wire.h"
#include "korvel/transport/shadowtls/shadowtls.h"

namespace korvel::shadowtls::wire {
namespace {

EVP_MD_CTX* md(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// Big-endian read without a bounds check: the caller ensures that at + 1 lies inside s. The casts
// keep bytes above 0x7F from being sign-extended.
uint16_t u16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

}  // namespace

Hmac::Hmac(std::string_view key) {
  std::string k(key);
  // HMAC works on a 64-byte block: a key of 64 bytes is used as it is, one of 65 is replaced by
  // its 20-byte digest, and both are then zero-padded.
  if (k.size() > 64) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(k.data()), k.size(), d);
    k.assign(reinterpret_cast<const char*>(d), sizeof d);
  }
  k.resize(64, '\0');
  std::string ipad(64, '\0');
  opad_.assign(64, '\0');
  for (size_t i = 0; i < 64; ++i) {
    ipad[i] = static_cast<char>(k[i] ^ 0x36);
    opad_[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  ctx_ = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md(ctx_), EVP_sha1(), nullptr);
  EVP_DigestUpdate(md(ctx_), ipad.data(), ipad.size());
}

Hmac::Hmac(const Hmac& o) : opad_(o.opad_), ctx_(EVP_MD_CTX_new()) { EVP_MD_CTX_copy_ex(md(ctx_), md(o.ctx_)); }

Hmac& Hmac::operator=(const Hmac& o) {
  if (this != &o) {
    opad_ = o.opad_;
    EVP_MD_CTX_copy_ex(md(ctx_), md(o.ctx_));
  }
  return *this;
}

Hmac::~Hmac() { EVP_MD_CTX_free(md(ctx_)); }

void Hmac::Update(std::string_view data) { EVP_DigestUpdate(md(ctx_), data.data(), data.size()); }

std::string Hmac::Tag(size_t n) const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Finalising ends a context, so the work is done on a copy and Update can go on afterwards. An n
  // above 20 yields 20 bytes.
  EVP_MD_CTX_copy_ex(c, md(ctx_));
  unsigned char inner[SHA_DIGEST_LENGTH];
  unsigned int len = 0;
  EVP_DigestFinal_ex(c, inner, &len);
  EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
  EVP_DigestUpdate(c, opad_.data(), opad_.size());
  EVP_DigestUpdate(c, inner, len);
  unsigned char out[SHA_DIGEST_LENGTH];
  EVP_DigestFinal_ex(c, out, &len);
  EVP_MD_CTX_free(c);
  return std::string(reinterpret_cast<const char*>(out), std::min<size_t>(n, len));
}

std::string KeyXor(std::string_view password, std::string_view serverRandom) {
  std::string in = std::string(password) + std::string(serverRandom);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

void MarkSessionID(tls::ClientHello& hello, std::string_view password) {
  if (hello.sessionId.size() != 32) hello.sessionId = tls::RandomBytes(32);
  // The tag's place must be zero before hashing, since the checker zeroes it too. The tag covers
  // the marshalled hello, so later changes to the hello invalidate it.
  hello.sessionId.replace(28, 4, 4, '\0');
  Hmac h(password);
  h.Update(hello.Marshal());
  hello.sessionId.replace(28, 4, h.Tag(4));
}

// Record header (5), handshake type (1), length (3), version (2), random (32), session id length (1).
constexpr size_t kSessionIDAt = 5 + 4 + 2 + 32;

bool CheckClientHello(std::string_view record, std::string_view password) {
  if (record.size() < kSessionIDAt + 1 + 32 || record[0] != 0x16 || record[5] != 0x01) return false;
  if (static_cast<uint8_t>(record[kSessionIDAt]) != 32) return false;
  std::string msg(record.substr(5));
  // Offset within the message, the record header being gone: 43 - 5 + 1 + 28 = 67, the last four
  // bytes of the session id.
  const size_t tagAt = kSessionIDAt - 5 + 1 + 28;
  std::string tag = msg.substr(tagAt, 4);
  msg.replace(tagAt, 4, 4, '\0');
  Hmac h(password);
  h.Update(msg);
  return CRYPTO_memcmp(h.Tag(4).data(), tag.data(), 4) == 0;
}

std::string ServerNameOf(std::string_view record) {
  if (record.size() < 6 || record[0] != 0x16) return {};
  auto ch = tls::ParseClientHello(record.substr(5));
  if (!ch) return {};
  return ch->ServerName();
}

bool ParseServerHello(std::string_view r, std::string& random, bool& tls13) {
  // Header, type 2, length, version, random, session id, suite, compression, extensions.
  if (r.size() < 5 + 4 + 2 + 32 + 1 || r[0] != 0x16 || r[5] != 0x02) return false;
  random = std::string(r.substr(11, 32));
  tls13 = false;
  size_t p = 43;
  size_t sid = static_cast<uint8_t>(r[p]);
  // Steps over the session id, suite and compression: with a 32-byte id, p goes from 43 to 79,
  // where the extensions' length stands.
  p += 1 + sid + 2 + 1;
  if (p + 2 > r.size()) return true;
  size_t end = std::min(r.size(), p + 2 + u16(r, p));
  p += 2;
  while (p + 4 <= end) {
    uint16_t type = u16(r, p), len = u16(r, p + 2);
    p += 4;
    if (p + len > end) break;
    // TLS 1.3 keeps the old version number in the fixed field and names 0x0304 in this extension.
    if (type == tls::ext::kSupportedVersions && len == 2 && u16(r, p) == 0x0304) tls13 = true;
    p += len;
  }
  return true;
}

}  // namespace korvel::shadowtls::wire
