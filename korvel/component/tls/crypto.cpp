/*
 * Wraps OpenSSL and the ML-KEM code into the hashing, key derivation, sealing and key agreement
 * that TLS 1.3 needs. The key schedule goes from EarlySecret to HandshakeSecret to MasterSecret,
 * each step taking the result of the one before, and rests on HMAC through extract and expand. A
 * client generates a KeyShare, sends its public bytes and calls Shared on the reply;
 * ServerKeyExchange does the server's half in one call. Bad peer input comes back as an error or
 * an empty optional, while a failure to seal or to get randomness throws.
 */
#include "korvel/common/base/format.h"
#include "korvel/component/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "korvel/component/tls/mlkem.h"

namespace korvel::tls {
namespace {

// Must agree with HashSize: callers size their buffers by that function and OpenSSL fills them by
// this digest.
const EVP_MD* md(Hash h) { return h == Hash::SHA256 ? EVP_sha256() : EVP_sha384(); }
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using PCtx = std::unique_ptr<EVP_PKEY_CTX, PCtxFree>;

// 0 means the group is not one of the NIST curves; GroupSupported and Generate both test for it.
int curveNID(uint16_t g) {
  switch (g) {
    case kSecp256r1: return NID_X9_62_prime256v1;
    case kSecp384r1: return NID_secp384r1;
    case kSecp521r1: return NID_secp521r1;
    default: return 0;
  }
}

}  // namespace

size_t HashSize(Hash h) { return h == Hash::SHA256 ? 32 : 48; }

std::string Digest(Hash h, std::string_view data) {
  std::string out(HashSize(h), '\0');
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), u8(out), &n, md(h), nullptr);
  return out;
}

// The call below is written ::HMAC to reach OpenSSL's function; a plain HMAC would name this one.
std::string HMAC(Hash h, std::string_view key, std::string_view data) {
  std::string out(HashSize(h), '\0');
  unsigned n = 0;
  ::HMAC(md(h), key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &n);
  return out;
}

std::string HKDFExtract(Hash h, std::string_view salt, std::string_view ikm) {
  // An empty salt is a string of zeros of the hash's length (RFC 5869); HMAC pads the key the same way.
  return HMAC(h, salt, ikm);
}

// Each round computes HMAC(prk, previous block + info + counter), with the counter starting at 1.
// With SHA-256 and len 48, two rounds give 64 bytes, cut to 48. The counter is a single byte, so
// len may be at most 255 times the hash size.
std::string HKDFExpand(Hash h, std::string_view prk, std::string_view info, size_t len) {
  std::string out, t;
  for (uint8_t i = 1; out.size() < len; ++i) {
    std::string in = t;
    in.append(info);
    in.push_back(static_cast<char>(i));
    t = HMAC(h, prk, in);
    out += t;
  }
  out.resize(len);
  return out;
}

std::string HKDFExpandLabel(Hash h, std::string_view secret, std::string_view label, std::string_view context,
                            size_t len) {
  // The layout is a two-byte output length, then the label and the context, each after a one-byte
  // length. For "derived" with a SHA-256 context and len 32 that is 2 + 1 + 13 + 1 + 32 = 49
  // bytes. The prefixed label and the context must each fit in 255 bytes.
  std::string info;
  info.push_back(static_cast<char>(len >> 8));
  info.push_back(static_cast<char>(len));
  // The 6 counts the "tls13 " prefix, its trailing space included.
  info.push_back(static_cast<char>(6 + label.size()));
  info += "tls13 ";
  info.append(label);
  info.push_back(static_cast<char>(context.size()));
  info.append(context);
  return HKDFExpand(h, secret, info, len);
}

std::string EarlySecret(Hash h, std::string_view psk) {
  // Without a PSK the input is a run of zeros as long as the hash, so the schedule has the same
  // shape either way.
  return HKDFExtract(h, "", psk.empty() ? std::string(HashSize(h), '\0') : std::string(psk));
}

std::string DeriveSecret(Hash h, std::string_view secret, std::string_view label, std::string_view transcriptHash) {
  return HKDFExpandLabel(h, secret, label, transcriptHash, HashSize(h));
}

std::string HandshakeSecret(Hash h, std::string_view shared, std::string_view earlySecret) {
  std::string early = earlySecret.empty() ? EarlySecret(h, "") : std::string(earlySecret);
  // The previous secret is not used directly: a "derived" step turns it into the salt, and the
  // (EC)DHE secret is the input keying material.
  return HKDFExtract(h, DeriveSecret(h, early, "derived", Digest(h, "")), shared);
}

std::string MasterSecret(Hash h, std::string_view handshakeSecret) {
  // Same "derived" step as in HandshakeSecret, but no new secret enters here, so zeros of the
  // hash's length take its place.
  return HKDFExtract(h, HKDFExpandLabel(h, handshakeSecret, "derived", Digest(h, ""), HashSize(h)),
                     std::string(HashSize(h), '\0'));
}

std::string FinishedMAC(Hash h, std::string_view trafficSecret, std::string_view transcriptHash) {
  // The MAC key is itself expanded from the traffic secret, so each side's Finished depends on its
  // own secret.
  return HMAC(h, HKDFExpandLabel(h, trafficSecret, "finished", "", HashSize(h)), transcriptHash);
}

std::string ExporterValue(Hash h, std::string_view exporterSecret, std::string_view label, std::string_view context,
                          size_t len) {
  // First a secret for this label alone, then the value from it. The context is hashed in the
  // second step, so its length is not bound by the one-byte field in HKDFExpandLabel.
  std::string s = HKDFExpandLabel(h, exporterSecret, label, Digest(h, ""), HashSize(h));
  return HKDFExpandLabel(h, s, "exporter", Digest(h, context), len);
}

const SuiteInfo* TLS13Suite(uint16_t id) {
  // Static, so the returned pointer stays valid for the whole run and callers need not copy the
  // entry.
  static const SuiteInfo kSuites[] = {{kAES128GCM, Hash::SHA256, 16, "TLS_AES_128_GCM_SHA256"},
                                      {kAES256GCM, Hash::SHA384, 32, "TLS_AES_256_GCM_SHA384"},
                                      {kChaCha20Poly1305, Hash::SHA256, 32, "TLS_CHACHA20_POLY1305_SHA256"}};
  for (const auto& s : kSuites)
    if (s.id == id) return &s;
  return nullptr;
}

// Sealing and opening have separate contexts, so one does not disturb the other's nonce and state.
// Both frees accept null, which covers a New that fails halfway.
struct AEAD::Impl {
  EVP_CIPHER_CTX* enc = nullptr;
  EVP_CIPHER_CTX* dec = nullptr;
  ~Impl() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
};

AEAD::AEAD(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
AEAD::~AEAD() = default;

Result<std::unique_ptr<AEAD>> AEAD::New(uint16_t suite, std::string_view key) {
  const EVP_CIPHER* c = nullptr;
  switch (suite) {
    case kAES128GCM: c = EVP_aes_128_gcm(); break;
    case kAES256GCM: c = EVP_aes_256_gcm(); break;
    case kChaCha20Poly1305: c = EVP_chacha20_poly1305(); break;
    default: return Fail(Errorf("tls: unsupported cipher suite 0x%04x", suite));
  }
  // OpenSSL gets only a pointer to the key, so a short one would be read past its end. For
  // example, 16 bytes with kAES256GCM are refused because that cipher takes 32.
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(c)) != key.size()) return Fail(Error("tls: bad key length"));
  auto impl = std::make_unique<Impl>();
  impl->enc = EVP_CIPHER_CTX_new();
  impl->dec = EVP_CIPHER_CTX_new();
  // The key is set once; each record only sets its nonce.
  if (!impl->enc || !impl->dec || EVP_EncryptInit_ex(impl->enc, c, nullptr, u8(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(impl->dec, c, nullptr, u8(key), nullptr) != 1)
    return Fail(Error("tls: cipher setup failed"));
  return std::unique_ptr<AEAD>(new AEAD(std::move(impl)));
}

// The nonce must be 12 bytes, the default length of all three ciphers, as only its pointer is
// passed on. It must not repeat under the same key.
std::string AEAD::Seal(std::string_view nonce, std::string_view aad, std::string_view plain) {
  // The ciphertext is as long as the plaintext and the tag follows it: 100 bytes in give 116 out.
  std::string out(plain.size() + kTagLen, '\0');
  // The call that feeds the additional data also sets n; the data call then overwrites it, so the
  // final step writes behind the ciphertext.
  int n = 0, m = 0;
  EVP_CIPHER_CTX* c = impl_->enc;
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, u8(nonce)) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c, u8(out), &n, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, u8(out) + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagLen, u8(out) + plain.size()) != 1)
    throw std::runtime_error("tls: seal failed");
  return out;
}

std::optional<std::string> AEAD::Open(std::string_view nonce, std::string_view aad, std::string_view sealed) {
  // Too short to hold even a tag. Exactly 16 bytes is a valid length and opens to an empty string.
  if (sealed.size() < kTagLen) return std::nullopt;
  size_t len = sealed.size() - kTagLen;
  std::string out(len, '\0');
  // Copied because the control call that sets the tag takes a writable pointer.
  std::string tag(sealed.substr(len));
  int n = 0, m = 0;
  EVP_CIPHER_CTX* c = impl_->dec;
  // The tag is compared only in the final call, so it has to be set before that. Until then out
  // holds unverified plaintext, which is dropped on any failure.
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, u8(nonce)) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &n, u8(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(c, u8(out), &n, u8(sealed), static_cast<int>(len)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagLen, u8(tag)) != 1 ||
      EVP_DecryptFinal_ex(c, u8(out) + n, &m) != 1)
    return std::nullopt;
  return out;
}

bool GroupSupported(uint16_t g) { return g == kX25519 || g == kX25519MLKEM768 || curveNID(g) != 0; }

struct KeyShare::Impl {
  PKey key;        // X25519 also for the hybrid
  std::string dk;  // ML-KEM-768 decapsulation key of the hybrid
  // std::string does not clear its memory when freed, so the key is wiped first. For other groups
  // dk is empty and nothing is wiped.
  ~Impl() { OPENSSL_cleanse(dk.data(), dk.size()); }
};

KeyShare::KeyShare(uint16_t group, std::unique_ptr<Impl> impl, std::string pub)
    : group_(group), impl_(std::move(impl)), pub_(std::move(pub)) {}
KeyShare::~KeyShare() = default;

Result<std::unique_ptr<KeyShare>> KeyShare::Generate(uint16_t group) {
  auto impl = std::make_unique<Impl>();
  std::string pub;
  if (group == kX25519 || group == kX25519MLKEM768) {
    impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    if (!impl->key) return Fail(Error("tls: X25519 key generation failed"));
    size_t n = 32;
    pub.resize(n);
    EVP_PKEY_get_raw_public_key(impl->key.get(), u8(pub), &n);
    if (group == kX25519MLKEM768) {
      // The ML-KEM encapsulation key comes first, then the X25519 key.
      auto kp = mlkem768::KeyGen();
      impl->dk = std::move(kp.dk);
      // The peer splits the share by fixed sizes, so this order is part of the format: 1184 bytes
      // of ML-KEM key and 32 of X25519 make 1216.
      pub = kp.ek + pub;
    }
  } else if (int nid = curveNID(group)) {
    impl->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", OBJ_nid2sn(nid)));
    if (!impl->key) return Fail(Error("tls: EC key generation failed"));
    unsigned char* p = nullptr;
    // OpenSSL allocates the buffer, hence the OPENSSL_free. The point is uncompressed, for P-256
    // 65 bytes starting with 4.
    size_t n = EVP_PKEY_get1_encoded_public_key(impl->key.get(), &p);
    pub.assign(reinterpret_cast<char*>(p), n);
    OPENSSL_free(p);
  } else {
    return Fail(Errorf("tls: unsupported group 0x%04x", group));
  }
  // The constructor is private, so std::make_unique cannot be used.
  return std::unique_ptr<KeyShare>(new KeyShare(group, std::move(impl), std::move(pub)));
}

std::string KeyShare::Private() const {
  if (group_ == kX25519 || group_ == kX25519MLKEM768) {
    std::string out(32, '\0');
    size_t n = 32;
    EVP_PKEY_get_raw_private_key(impl_->key.get(), u8(out), &n);
    return out;
  }
  BIGNUM* bn = nullptr;
  // With bn null OpenSSL allocates the number, and BN_clear_free wipes it afterwards. The scalar
  // is big-endian without leading zero bytes, so its length can vary.
  EVP_PKEY_get_bn_param(impl_->key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, u8(out));
  BN_clear_free(bn);
  return out;
}

Result<std::string> KeyShare::Shared(std::string_view peer) const {
  if (group_ == kX25519MLKEM768) {
    // The server's ML-KEM ciphertext, then its X25519 key; the secrets join in the same order.
    if (peer.size() != mlkem768::kCiphertextSize + 32) return Fail(Error("tls: invalid server key share"));
    std::string kem;
    if (!mlkem768::Decapsulate(impl_->dk, peer.substr(0, mlkem768::kCiphertextSize), kem))
      return Fail(Error("tls: invalid server key share"));
    // A temporary X25519 share runs the classical half through the ordinary path below, with its
    // checks. It holds the same EVP_PKEY as this object, so the extra reference balances the free
    // in its destructor; without it the key would be released twice.
    KeyShare classical(kX25519, std::make_unique<Impl>(), {});
    classical.impl_->key.reset(impl_->key.get());
    EVP_PKEY_up_ref(impl_->key.get());
    auto ecdh = classical.Shared(peer.substr(mlkem768::kCiphertextSize));
    if (!ecdh) return Fail(ecdh.error());
    return kem + *ecdh;
  }
  PKey pk;
  if (group_ == kX25519) {
    if (peer.size() != 32) return Fail(Error("tls: invalid server key share"));
    pk.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer), peer.size()));
  } else {
    // Only the uncompressed form is allowed in TLS 1.3.
    if (peer.empty() || peer[0] != 4) return Fail(Error("tls: invalid server key share"));
    // The new key takes its curve from our own key, because the encoded point does not name one. A
    // point that fails to decode resets pk and ends in the error below.
    pk.reset(EVP_PKEY_new());
    if (pk && (EVP_PKEY_copy_parameters(pk.get(), impl_->key.get()) != 1 ||
               EVP_PKEY_set1_encoded_public_key(pk.get(), u8(peer), peer.size()) != 1))
      pk.reset();
  }
  if (!pk) return Fail(Error("tls: invalid server key share"));
  PCtx ctx(EVP_PKEY_CTX_new(impl_->key.get(), nullptr));
  // Derivation runs twice: with a null buffer it reports the size needed, then it fills the buffer
  // and sets n to the length written.
  size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1)
    return Fail(Error("tls: invalid server key share"));
  std::string out(n, '\0');
  if (EVP_PKEY_derive(ctx.get(), u8(out), &n) != 1) return Fail(Error("tls: invalid server key share"));
  out.resize(n);
  // An all-zero X25519 result means a low-order point (RFC 7748 6.1).
  if (group_ == kX25519 && out.find_first_not_of('\0') == std::string::npos)
    return Fail(Error("tls: invalid server key share"));
  return out;
}

// The hybrid needs its own branch because the two sides differ: the client sends an ML-KEM key,
// and the server answers with a ciphertext made for it. For other groups both sides do the same,
// so a fresh KeyShare is enough.
Result<ServerShare> ServerKeyExchange(uint16_t group, std::string_view clientShare) {
  if (group == kX25519MLKEM768) {
    if (clientShare.size() != mlkem768::kEncapsulationKeySize + 32) return Fail(Error("tls: invalid client key share"));
    ServerShare out;
    std::string kem;
    if (!mlkem768::Encapsulate(clientShare.substr(0, mlkem768::kEncapsulationKeySize), out.share, kem))
      return Fail(Error("tls: invalid client key share"));
    auto x = KeyShare::Generate(kX25519);
    if (!x) return Fail(x.error());
    auto ecdh = (*x)->Shared(clientShare.substr(mlkem768::kEncapsulationKeySize));
    // Shared words its errors for a server's share, so they are replaced here; a failed key
    // generation keeps its own text.
    if (!ecdh) return Fail(Error("tls: invalid client key share"));
    // share already holds the ciphertext, and the X25519 key goes behind it, where the client's
    // Shared looks for it.
    out.share += (*x)->Public();
    // Must join in the same order as in KeyShare::Shared, ML-KEM first, or the two sides would
    // derive different keys.
    out.secret = kem + *ecdh;
    return out;
  }
  auto k = KeyShare::Generate(group);
  if (!k) return Fail(k.error());
  auto s = (*k)->Shared(clientShare);
  if (!s) return Fail(Error("tls: invalid client key share"));
  return ServerShare{(*k)->Public(), *s};
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  // Throws rather than returning, so a caller cannot go on with the zeros out was filled with.
  if (RAND_bytes(u8(out), static_cast<int>(n)) != 1) throw std::runtime_error("tls: no randomness");
  return out;
}

}  // namespace korvel::tls
