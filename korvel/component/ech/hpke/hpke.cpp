/*
 * Implements base-mode HPKE on top of OpenSSL's X25519, HMAC-SHA256 and AEAD ciphers. SetupBaseS
 * makes a fresh key pair and agrees on a secret with the recipient's public key; SetupBaseR
 * reaches the same secret from the encapsulated key and its own private key. Both pass it through
 * extractAndExpand and keySchedule, which yield the AEAD key and base nonce held in a Context.
 * Seal and Open then derive one nonce per message from a counter, so the two sides have to process
 * messages in the same order.
 */
#include "korvel/component/ech/hpke/hpke.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace korvel::hpke {
namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Big-endian, padded with zeros on the left: i2osp(32, 2) gives 00 20. For n above 8 the leading
// bytes stay zero.
std::string i2osp(uint64_t v, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n && i < 8; ++i) out[n - 1 - i] = static_cast<char>(v >> (8 * i));
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned n = 0;
  ::HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &n);
  return out;
}

std::string extract(std::string_view salt, std::string_view ikm) { return hmac(salt, ikm); }

// HKDF-Expand: each block is the HMAC of the previous block, info and a counter starting at 1, and
// the last block is cut to len. The callers here ask for at most 32 bytes, so one round is enough;
// 12 bytes are the front of a single block.
std::string expand(std::string_view prk, std::string_view info, size_t len) {
  std::string out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    std::string in = t;
    in.append(info);
    in.push_back(static_cast<char>(i));
    t = hmac(prk, in);
    out += t;
  }
  out.resize(len);
  return out;
}

// The suite id and label are hashed in with the input, so equal input used for another suite or
// purpose gives an unrelated key.
std::string labeledExtract(std::string_view suiteId, std::string_view salt, std::string_view label,
                           std::string_view ikm) {
  std::string in = "HPKE-v1";
  in.append(suiteId).append(label).append(ikm);
  return extract(salt, in);
}

std::string labeledExpand(std::string_view suiteId, std::string_view prk, std::string_view label,
                          std::string_view info, size_t len) {
  // The output length is part of the hashed input, so a 16-byte result is not a prefix of the
  // 32-byte one for the same label.
  std::string in = i2osp(len, 2) + "HPKE-v1";
  in.append(suiteId).append(label).append(info);
  return expand(prk, in, len);
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// Both the sender and the recipient setup come through here. Lengths are checked first, so a
// wrong-sized key from the peer ends as an error.
Result<std::string> dh(std::string_view priv, std::string_view peer) {
  if (priv.size() != 32 || peer.size() != 32) return Fail(Error("hpke: invalid X25519 key length"));
  PKey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv), priv.size()));
  PKey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer), peer.size()));
  if (!sk || !pk) return Fail(Error("hpke: invalid X25519 key"));
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(sk.get(), nullptr);
  std::string out(32, '\0');
  size_t n = out.size();
  bool ok = c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, pk.get()) == 1 &&
            EVP_PKEY_derive(c, u8(out), &n) == 1 && n == 32;
  // Reached on success and failure alike; OpenSSL accepts null here.
  EVP_PKEY_CTX_free(c);
  // OpenSSL refuses an all-zero result (a small-order peer key), as RFC 9180 7.1.4 asks.
  if (!ok) return Fail(Error("hpke: X25519 key agreement failed"));
  return out;
}

std::string kemSuite() { return "KEM" + i2osp(kDHKEMX25519, 2); }

// Turns the raw agreement into the 32-byte shared secret. kemContext holds enc followed by the
// recipient's public key, and both sides must join them in that order or their secrets differ.
std::string extractAndExpand(std::string_view dhv, std::string_view kemContext) {
  std::string s = kemSuite();
  std::string prk = labeledExtract(s, "", "eae_prk", dhv);
  return labeledExpand(s, prk, "shared_secret", kemContext, 32);
}

const EVP_CIPHER* cipher(uint16_t aead) {
  switch (aead) {
    case kAES128GCM: return EVP_aes_128_gcm();
    case kAES256GCM: return EVP_aes_256_gcm();
    case kChaCha20Poly1305: return EVP_chacha20_poly1305();
    // SuiteSupported relies on this null to reject unknown AEAD ids.
    default: return nullptr;
  }
}

// Meaningful only for an id that checkSuite has accepted, since anything but AES-128 gets 32.
size_t keyLen(uint16_t aead) { return aead == kAES128GCM ? 16 : 32; }

}  // namespace

bool KEMSupported(uint16_t kem) { return kem == kDHKEMX25519; }
bool SuiteSupported(uint16_t kdf, uint16_t aead) { return kdf == kHKDFSHA256 && cipher(aead) != nullptr; }

KeyPair GenerateX25519() {
  KeyPair k;
  k.privateKey.resize(32);
  RAND_bytes(u8(k.privateKey), 32);
  k.publicKey = X25519Public(k.privateKey).value();
  return k;
}

Result<std::string> X25519(std::string_view privateKey, std::string_view peerPublic) {
  return dh(privateKey, peerPublic);
}

Result<std::string> X25519Public(std::string_view privateKey) {
  if (privateKey.size() != 32) return Fail(Error("hpke: invalid X25519 key length"));
  PKey sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(privateKey), privateKey.size()));
  if (!sk) return Fail(Error("hpke: invalid X25519 key"));
  std::string pub(32, '\0');
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(sk.get(), u8(pub), &n) != 1) return Fail(Error("hpke: invalid X25519 key"));
  return pub;
}

// The state of one direction: key and baseNonce stay fixed after the key schedule, and seq counts
// the messages that succeeded.
struct Context::Impl {
  uint16_t aead = 0;
  std::string key, baseNonce;
  uint64_t seq = 0;

  // XORs the counter, aligned to the right, into the base nonce. Message 0 uses the base nonce
  // itself, message 1 flips the lowest bit of the last byte, and message 256 changes the byte
  // before it.
  std::string nonce() const {
    std::string n = baseNonce;
    std::string s = i2osp(seq, n.size());
    for (size_t i = 0; i < n.size(); ++i) n[i] = static_cast<char>(n[i] ^ s[i]);
    return n;
  }
};

Context::Context(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

// Returns the ciphertext with the 16-byte tag appended, so 5 bytes of plaintext give 21.
Result<std::string> Context::Seal(std::string_view aad, std::string_view plain) {
  // Stops before the counter can wrap, because a nonce repeated under the same key breaks the
  // AEAD's secrecy and authentication.
  if (impl_->seq == UINT64_MAX) return Fail(Error("hpke: message limit reached"));
  std::string n = impl_->nonce();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + kTagLen, '\0');
  int l = 0, l2 = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. The associated data goes in with a null output, ahead of the plaintext, and
  // the tag exists only after the final call.
  bool ok = c && EVP_EncryptInit_ex(c, cipher(impl_->aead), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(n.size()), nullptr) == 1 &&
            EVP_EncryptInit_ex(c, nullptr, nullptr, u8(impl_->key), u8(n)) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &l, u8(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c, u8(out), &l, u8(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c, u8(out) + l, &l2) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, u8(out) + plain.size()) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(Error("hpke: seal failed"));
  ++impl_->seq;
  return out;
}

// Splits the input at its last 16 bytes: 21 bytes are 5 of ciphertext and a tag. Anything shorter
// than a tag fails as an authentication error.
Result<std::string> Context::Open(std::string_view aad, std::string_view sealed) {
  if (sealed.size() < kTagLen) return Fail(Error("hpke: message authentication failed"));
  if (impl_->seq == UINT64_MAX) return Fail(Error("hpke: message limit reached"));
  std::string n = impl_->nonce();
  size_t pl = sealed.size() - kTagLen;
  std::string out(pl, '\0');
  std::string tag(sealed.substr(pl));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int l = 0, l2 = 0;
  // The tag must be set before the final call, which compares it. The decrypted bytes leave this
  // function only if that call succeeds.
  bool ok = c && EVP_DecryptInit_ex(c, cipher(impl_->aead), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(n.size()), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, nullptr, nullptr, u8(impl_->key), u8(n)) == 1 &&
            EVP_DecryptUpdate(c, nullptr, &l, u8(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c, u8(out), &l, u8(sealed), static_cast<int>(pl)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, u8(tag)) == 1 &&
            EVP_DecryptFinal_ex(c, u8(out) + l, &l2) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return Fail(Error("hpke: message authentication failed"));
  // A message that fails does not use up a nonce, so the genuine next one can still be opened.
  ++impl_->seq;
  return out;
}

namespace {

Result<std::unique_ptr<Context>> keySchedule(uint16_t kdf, uint16_t aead, std::string_view shared,
                                             std::string_view info) {
  // This suite id names KEM, KDF and AEAD, unlike the one in kemSuite, which covers the KEM alone.
  std::string suite = "HPKE" + i2osp(kDHKEMX25519, 2) + i2osp(kdf, 2) + i2osp(aead, 2);
  std::string pskIdHash = labeledExtract(suite, "", "psk_id_hash", "");
  std::string infoHash = labeledExtract(suite, "", "info_hash", info);
  // One zero byte for the mode and two 32-byte hashes make 65 bytes. The caller's info enters
  // here, so sides that disagree on it derive different keys.
  std::string ctx = std::string(1, '\0') + pskIdHash + infoHash;  // mode_base
  // The shared secret serves as the salt; the input is empty because base mode has no pre-shared
  // key.
  std::string secret = labeledExtract(suite, shared, "secret", "");
  auto impl = std::make_unique<Context::Impl>();
  impl->aead = aead;
  impl->key = labeledExpand(suite, secret, "key", ctx, keyLen(aead));
  impl->baseNonce = labeledExpand(suite, secret, "base_nonce", ctx, 12);
  return std::make_unique<Context>(std::move(impl));
}

Error checkSuite(uint16_t kem, uint16_t kdf, uint16_t aead) {
  if (!KEMSupported(kem) || !SuiteSupported(kdf, aead)) return Error("hpke: unsupported suite");
  return {};
}

}  // namespace

// The ephemeral private key lives only for this call; its public half is returned as enc for the
// recipient.
Result<Sender> SetupBaseS(uint16_t kem, uint16_t kdf, uint16_t aead, std::string_view recipientPublic,
                          std::string_view info) {
  if (auto e = checkSuite(kem, kdf, aead)) return Fail(e);
  KeyPair eph = GenerateX25519();
  auto d = dh(eph.privateKey, recipientPublic);
  if (!d) return Fail(d.error());
  std::string kemContext = eph.publicKey;
  kemContext.append(recipientPublic);
  auto ctx = keySchedule(kdf, aead, extractAndExpand(*d, kemContext), info);
  if (!ctx) return Fail(ctx.error());
  return Sender{eph.publicKey, std::move(*ctx)};
}

Result<std::unique_ptr<Context>> SetupBaseR(uint16_t kem, uint16_t kdf, uint16_t aead, std::string_view enc,
                                            std::string_view recipientPrivate, std::string_view info) {
  if (auto e = checkSuite(kem, kdf, aead)) return Fail(e);
  auto d = dh(recipientPrivate, enc);
  if (!d) return Fail(d.error());
  // The public key is recomputed from the private one, so kemContext matches what the sender built
  // from the published key.
  auto pub = X25519Public(recipientPrivate);
  if (!pub) return Fail(pub.error());
  std::string kemContext(enc);
  kemContext.append(*pub);
  return keySchedule(kdf, aead, extractAndExpand(*d, kemContext), info);
}

}  // namespace korvel::hpke
