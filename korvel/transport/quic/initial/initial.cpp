/*
 * Derives one side's QUIC Initial keys from a salt and a destination connection ID, and applies
 * them to a packet's header and payload. DeriveInitialKeys yields three values: hp feeds
 * HeaderMask, iv and the packet number feed PacketNonce, and key with that nonce feeds OpenPayload
 * or SealPayload. A receiver needs HeaderMask first, because the packet number is hidden until the
 * mask is removed. Nothing is kept between calls, and the varint helpers work without keys.
 */
#include "korvel/transport/quic/initial/initial.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "korvel/component/tls/crypto.h"

namespace korvel::quic {
namespace {

constexpr uint8_t kSaltV1[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                               0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr uint8_t kSaltDraft29[] = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                    0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

std::string_view view(std::span<const uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

template <size_t N>
std::array<uint8_t, N> expand(std::string_view secret, std::string_view label) {
  auto s = tls::HKDFExpandLabel(tls::Hash::SHA256, secret, label, "", N);
  // A longer result would overrun the array and a shorter one would leave key bytes uninitialised,
  // so a mismatch ends the process.
  if (s.size() != N) {
    std::fputs("quic: HKDF-Expand-Label invocation failed unexpectedly\n", stderr);
    std::abort();
  }
  std::array<uint8_t, N> out;
  std::copy(s.begin(), s.end(), reinterpret_cast<char*>(out.data()));
  return out;
}

// Frees the context on every return path, which OpenPayload's early returns rely on.
struct cipherCtx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~cipherCtx() { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// The span points at a static array, so it stays valid after the call.
std::optional<std::span<const uint8_t>> InitialSalt(uint32_t version) {
  if (version == kVersion1) return std::span<const uint8_t>(kSaltV1);
  if (version == kVersionDraft29) return std::span<const uint8_t>(kSaltDraft29);
  return std::nullopt;
}

std::optional<uint64_t> ReadVarint(std::span<const uint8_t> b, size_t& off) {
  if (off >= b.size()) return std::nullopt;
  // The top two bits of the first byte give the length as a power of two. For 0x41 0x02 they are
  // 01, so n is 2, v starts as 1 and ends as 258.
  size_t n = size_t{1} << (b[off] >> 6);
  // off is below b.size() here, so the subtraction cannot wrap; on failure off is left where it
  // was.
  if (b.size() - off < n) return std::nullopt;
  uint64_t v = b[off] & 0x3f;
  for (size_t i = 1; i < n; ++i) v = v << 8 | b[off + i];
  off += n;
  return v;
}

size_t VarintLen(uint64_t v) { return v < 64 ? 1 : v < 16384 ? 2 : v < (1u << 30) ? 4 : 8; }

void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  size_t n = VarintLen(v);
  uint8_t prefix = n == 1 ? 0x00 : n == 2 ? 0x40 : n == 4 ? 0x80 : 0xc0;
  for (size_t i = 0; i < n; ++i) {
    // Big-endian, with the length bits only in the first byte: 300 takes two bytes, 0x01 0x2c, and
    // goes out as 0x41 0x2c.
    auto byte = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    out.push_back(i == 0 ? static_cast<uint8_t>(byte | prefix) : byte);
  }
}

InitialKeys DeriveInitialKeys(std::span<const uint8_t> salt, std::span<const uint8_t> dcid, bool client) {
  auto initial = tls::HKDFExtract(tls::Hash::SHA256, view(salt), view(dcid));
  auto secret = expand<32>(initial, client ? "client in" : "server in");
  std::string_view s(reinterpret_cast<const char*>(secret.data()), secret.size());
  // The order must follow the fields of InitialKeys: hp and key have the same type, so swapping
  // them would still compile.
  return InitialKeys{expand<kKeyLen>(s, "quic hp"), expand<kKeyLen>(s, "quic key"), expand<kIVLen>(s, "quic iv")};
}

std::array<uint8_t, 16> HeaderMask(const std::array<uint8_t, kKeyLen>& hp, std::span<const uint8_t, kSampleLen> sample) {
  std::array<uint8_t, 16> mask{};
  cipherCtx ctx;
  int n = 0;
  EVP_EncryptInit_ex(ctx.c, EVP_aes_128_ecb(), nullptr, hp.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.c, 0);
  EVP_EncryptUpdate(ctx.c, mask.data(), &n, sample.data(), static_cast<int>(sample.size()));
  return mask;
}

std::array<uint8_t, kIVLen> PacketNonce(const std::array<uint8_t, kIVLen>& iv, uint64_t pn) {
  auto nonce = iv;
  // Packet number 0x0102 changes only the last two bytes, by 0x01 and 0x02; the first four bytes
  // of the IV never change.
  for (size_t i = 0; i < 8; ++i) nonce[kIVLen - 1 - i] ^= static_cast<uint8_t>(pn >> (8 * i));
  return nonce;
}

bool OpenPayload(const std::array<uint8_t, kKeyLen>& key, const std::array<uint8_t, kIVLen>& nonce,
                 std::span<const uint8_t> aad, std::span<const uint8_t> sealed, uint8_t* out) {
  // Keeps n from wrapping below zero; exactly kTagLen bytes is a valid empty payload.
  if (sealed.size() < kTagLen) return false;
  size_t n = sealed.size() - kTagLen;
  cipherCtx ctx;
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data()) != 1) return false;
  // A null output makes OpenSSL take the input as associated data, which has to come before the
  // ciphertext.
  if (EVP_DecryptUpdate(ctx.c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) return false;
  if (EVP_DecryptUpdate(ctx.c, out, &len, sealed.data(), static_cast<int>(n)) != 1) return false;
  // OpenSSL takes the expected tag through a non-const pointer without writing it.
  if (EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_SET_TAG, kTagLen, const_cast<uint8_t*>(sealed.data() + n)) != 1)
    return false;
  // The tag is compared only here, after the plaintext has reached out, so on false the caller
  // must discard what was written.
  return EVP_DecryptFinal_ex(ctx.c, out + len, &len) == 1;
}

void SealPayload(const std::array<uint8_t, kKeyLen>& key, const std::array<uint8_t, kIVLen>& nonce,
                 std::span<const uint8_t> aad, std::span<const uint8_t> plain, uint8_t* out) {
  cipherCtx ctx;
  int len = 0;
  EVP_EncryptInit_ex(ctx.c, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx.c, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx.c, out, &len, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.c, out + len, &len);
  // The tag exists only after the final call; GCM keeps the length, so it lands right behind the
  // ciphertext, where OpenPayload looks for it.
  EVP_CIPHER_CTX_ctrl(ctx.c, EVP_CTRL_GCM_GET_TAG, kTagLen, out + plain.size());
}

}  // namespace korvel::quic
