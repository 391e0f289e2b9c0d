/*
 * Derives packet keys, seals and opens packets in place with them, and builds Retry packets.
 * FromSecret, Initial and Next each fill a new Impl, whose AEAD contexts keep their key so that a
 * packet sets only its nonce. Seal encrypts the payload and then masks the header; receiving
 * reverses this with Unmask and then Open, and the caller restores the full packet number in
 * between. Copies of a PacketKey share one Impl, and even the const methods change its contexts,
 * so concurrent use needs a lock outside.
 */
#include "korvel/transport/quic/protection.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "korvel/component/tls/crypto.h"

namespace korvel::quic {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "quic: %s failed unexpectedly\n", what);
  std::abort();
}

std::string_view sv(View v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

}  // namespace

struct PacketKey::Impl {
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* hp = EVP_CIPHER_CTX_new();
  bool chacha = false;
  // Kept because ChaCha20 masking loads the key again for each sample and Next passes it on to the
  // following phase.
  std::string hpKey;
  std::array<uint8_t, 12> iv{};
  ~Impl() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_CTX_free(hp);
  }

  // A suite other than the two named here gets AES-128-GCM. ivb must hold at least 12 bytes, since
  // they are copied without a check.
  void init(uint16_t suite, std::string_view key, std::string_view hpk, std::string_view ivb) {
    const EVP_CIPHER* aead = suite == tls::kAES256GCM          ? EVP_aes_256_gcm()
                             : suite == tls::kChaCha20Poly1305 ? EVP_chacha20_poly1305()
                                                               : EVP_aes_128_gcm();
    chacha = suite == tls::kChaCha20Poly1305;
    std::memcpy(iv.data(), ivb.data(), 12);
    hpKey = hpk;
    auto k = reinterpret_cast<const unsigned char*>(key.data());
    // The nonce is left null here; Seal and Open supply it per packet and pass a null cipher and
    // key to keep these.
    if (EVP_EncryptInit_ex(seal, aead, nullptr, k, nullptr) != 1 ||
        EVP_DecryptInit_ex(open, aead, nullptr, k, nullptr) != 1)
      die("AEAD key set-up");
    if (!chacha) {
      const EVP_CIPHER* ecb = hpk.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
      if (EVP_EncryptInit_ex(hp, ecb, nullptr, reinterpret_cast<const unsigned char*>(hpk.data()), nullptr) != 1)
        die("header protection key set-up");
      EVP_CIPHER_CTX_set_padding(hp, 0);
    }
  }

  // XORs the packet number, big-endian, into the last eight bytes. It must not repeat under one
  // key, or the AEAD would reuse a nonce.
  std::array<uint8_t, 12> nonce(uint64_t pn) const {
    auto n = iv;
    for (int i = 0; i < 8; ++i) n[11 - i] ^= uint8_t(pn >> (8 * i));
    return n;
  }
};

std::optional<PacketKey> PacketKey::FromSecret(uint16_t suite, std::string_view secret) {
  const tls::SuiteInfo* si = tls::TLS13Suite(suite);
  if (!si) return std::nullopt;
  PacketKey k;
  k.suite_ = suite;
  k.secret_ = secret;
  k.impl_ = std::make_shared<Impl>();
  auto key = tls::HKDFExpandLabel(si->hash, secret, "quic key", "", si->keyLen);
  auto iv = tls::HKDFExpandLabel(si->hash, secret, "quic iv", "", 12);
  auto hp = tls::HKDFExpandLabel(si->hash, secret, "quic hp", "", si->keyLen);
  k.impl_->init(suite, key, hp, iv);
  return k;
}

PacketKey PacketKey::Initial(uint32_t version, const ConnectionID& dcid, bool client) {
  // An unknown version falls back to the version 1 salt, whose lookup always succeeds, so the
  // dereference is valid.
  auto salt = InitialSalt(version).value_or(*InitialSalt(kVersion1));
  InitialKeys ik = DeriveInitialKeys(salt, dcid.view(), client);
  PacketKey k;
  k.suite_ = tls::kAES128GCM;
  k.impl_ = std::make_shared<Impl>();
  k.impl_->init(tls::kAES128GCM, sv(ik.key), sv(ik.hp), sv(ik.iv));
  return k;
}

// Each phase's secret comes from the one before, so phases are reached one step at a time. This
// object is unchanged and can still open packets of its own phase. The suite lookup is not
// checked, so suite_ must be one that FromSecret accepted.
PacketKey PacketKey::Next() const {
  const tls::SuiteInfo* si = tls::TLS13Suite(suite_);
  PacketKey k;
  k.suite_ = suite_;
  k.secret_ = tls::HKDFExpandLabel(si->hash, secret_, "quic ku", "", tls::HashSize(si->hash));
  k.impl_ = std::make_shared<Impl>();
  auto key = tls::HKDFExpandLabel(si->hash, k.secret_, "quic key", "", si->keyLen);
  auto iv = tls::HKDFExpandLabel(si->hash, k.secret_, "quic iv", "", 12);
  // The header key carries over because the key phase bit is itself masked: a receiver must unmask
  // the header before it can tell which phase to use.
  k.impl_->init(suite_, key, impl_->hpKey, iv);
  return k;
}

std::array<uint8_t, 5> PacketKey::Mask(const uint8_t* sample) const {
  std::array<uint8_t, 5> m{};
  if (impl_->chacha) {
    // The sample is the block counter (little-endian) and nonce; the mask is the key stream over zeros.
    EVP_CIPHER_CTX* c = impl_->hp;
    static const uint8_t zeros[5] = {};
    int n = 0;
    if (EVP_EncryptInit_ex(c, EVP_chacha20(), nullptr, reinterpret_cast<const unsigned char*>(impl_->hpKey.data()),
                           sample) != 1 ||
        EVP_EncryptUpdate(c, m.data(), &n, zeros, 5) != 1)
      die("ChaCha20 header protection");
    return m;
  }
  uint8_t out[32];
  int n = 0;
  // ECB carries nothing from one block to the next, so the context keyed in init serves every
  // sample without being reset.
  if (EVP_EncryptUpdate(impl_->hp, out, &n, sample, 16) != 1 || n != 16) die("AES header protection");
  std::memcpy(m.data(), out, 5);
  return m;
}

void PacketKey::Seal(uint8_t* pkt, size_t pnOffset, size_t pnLen, size_t payloadLen, uint64_t pn) const {
  size_t hdrLen = pnOffset + pnLen;
  auto n = impl_->nonce(pn);
  EVP_CIPHER_CTX* c = impl_->seal;
  int len = 0;
  uint8_t* payload = pkt + hdrLen;
  // The header is authenticated in its unmasked form, so masking has to wait until the tag is
  // written.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, n.data()) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, pkt, int(hdrLen)) != 1 ||
      EVP_EncryptUpdate(c, payload, &len, payload, int(payloadLen)) != 1 ||
      EVP_EncryptFinal_ex(c, payload + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, payload + payloadLen) != 1)
    die("packet sealing");
  // The sample starts four bytes after pnOffset whatever pnLen is, because the receiver does not
  // know the length yet. pnLen + payloadLen must be at least 4 for the sample to end within the
  // tag: a one-byte packet number needs three payload bytes.
  auto m = Mask(pkt + pnOffset + 4);
  // A long header hides its low four bits, a short one its low five. The 0x80 bit is never masked,
  // so Unmask makes the same choice.
  pkt[0] ^= m[0] & ((pkt[0] & 0x80) ? 0x0f : 0x1f);
  for (size_t i = 0; i < pnLen; ++i) pkt[pnOffset + i] ^= m[1 + i];
}

std::optional<size_t> PacketKey::Unmask(uint8_t* pkt, size_t pnOffset, size_t end) const {
  // Too short a packet is returned untouched. Otherwise the bytes change in place, so this must
  // run once per packet.
  if (end < pnOffset + 4 + 16) return std::nullopt;
  auto m = Mask(pkt + pnOffset + 4);
  pkt[0] ^= m[0] & ((pkt[0] & 0x80) ? 0x0f : 0x1f);
  // The length bits are readable only after the line above: low bits 01 give a two-byte packet
  // number.
  size_t pnLen = (pkt[0] & 3) + 1;
  for (size_t i = 0; i < pnLen; ++i) pkt[pnOffset + i] ^= m[1 + i];
  return pnLen;
}

// The header before payloadOffset must already be unmasked, and pn must be the full number, not
// the truncated one on the wire. Decryption overwrites the payload before the tag is checked, so
// after a failed tag the packet cannot be tried with another key.
std::optional<size_t> PacketKey::Open(uint8_t* pkt, size_t payloadOffset, size_t end, uint64_t pn) const {
  // With exactly 16 bytes left clen is 0, and success then returns 0, which differs from nullopt.
  if (end < payloadOffset + 16) return std::nullopt;
  size_t clen = end - payloadOffset - 16;
  auto n = impl_->nonce(pn);
  EVP_CIPHER_CTX* c = impl_->open;
  int len = 0;
  uint8_t* payload = pkt + payloadOffset;
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, n.data()) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, pkt, int(payloadOffset)) != 1 ||
      EVP_DecryptUpdate(c, payload, &len, payload, int(clen)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, payload + clen) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(c, payload + len, &len) != 1) return std::nullopt;
  return clen;
}

std::array<uint8_t, 16> RetryIntegrityTag(const ConnectionID& odcid, View retryWithoutTag) {
  static const uint8_t key[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                  0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
  static const uint8_t nonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63, 0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
  Bytes pseudo;
  // The original ID goes in front with its length although the Retry does not carry it; the client
  // adds its own copy, which ties the tag to the Initial it sent.
  pseudo.push_back(odcid.len);
  pseudo.insert(pseudo.end(), odcid.view().begin(), odcid.view().end());
  pseudo.insert(pseudo.end(), retryWithoutTag.begin(), retryWithoutTag.end());
  std::array<uint8_t, 16> tag{};
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  uint8_t dummy[16];
  // Everything is associated data and nothing is encrypted, so dummy only gives the final call
  // somewhere to point.
  if (EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, key, nonce) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, pseudo.data(), int(pseudo.size())) != 1 ||
      EVP_EncryptFinal_ex(c, dummy, &len) != 1 || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()) != 1)
    die("Retry integrity tag");
  EVP_CIPHER_CTX_free(c);
  return tag;
}

Bytes BuildRetry(const ConnectionID& dcid, const ConnectionID& scid, const ConnectionID& odcid, View token) {
  Bytes b{0xf0, 0, 0, 0, 1};
  b.push_back(dcid.len);
  b.insert(b.end(), dcid.view().begin(), dcid.view().end());
  b.push_back(scid.len);
  b.insert(b.end(), scid.view().begin(), scid.view().end());
  // The token has no length field: a reader takes it as what lies between the source ID and the
  // last 16 bytes.
  b.insert(b.end(), token.begin(), token.end());
  // The tag covers all bytes before it, so it must be computed last.
  auto tag = RetryIntegrityTag(odcid, b);
  b.insert(b.end(), tag.begin(), tag.end());
  return b;
}

}  // namespace korvel::quic
