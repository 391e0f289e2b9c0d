#include "korvel/transport/hysteria/obfs/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

namespace korvel::hysteria::obfs {

size_t DummyObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (out.size() < in.size()) return 0;
  // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());
  return in.size();
}

size_t DummyObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  size_t n = std::min(in.size(), out.size());
  if (n) std::memcpy(out.data(), in.data(), n);
  return n;
}

XPlusObfuscator::XPlusObfuscator(std::vector<uint8_t> key) : Key(std::move(key)) {
  auto* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, Key.data(), Key.size());
  keyed_ = c;
}

XPlusObfuscator::~XPlusObfuscator() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(keyed_)); }

void XPlusObfuscator::keyStream(const uint8_t* salt, uint8_t digest[32]) const {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // Finalising ends a digest context, so a copy is finalised and keyed_ stays ready for the next
  // salt.
  EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(keyed_));
  EVP_DigestUpdate(c, salt, kSaltLen);
  unsigned n = 32;
  EVP_DigestFinal_ex(c, digest, &n);
  EVP_MD_CTX_free(c);
}

size_t XPlusObfuscator::Deobfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  if (in.size() <= kSaltLen) return 0;
  const size_t n = in.size() - kSaltLen;
  if (out.size() < n) return 0;
  uint8_t d[32];
  keyStream(in.data(), d);
  const uint8_t* p = in.data() + kSaltLen;
  for (size_t i = 0; i < n; ++i) out[i] = p[i] ^ d[i % 32];
  return n;
}

size_t XPlusObfuscator::Obfuscate(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // The salt is written before in is read, so the two buffers must not overlap. A 40-byte payload
  // takes 56 bytes, and its byte 32 starts over with d[0].
  if (out.size() < in.size() + kSaltLen) return 0;
  RAND_bytes(out.data(), int(kSaltLen));
  uint8_t d[32];
  keyStream(out.data(), d);
  uint8_t* p = out.data() + kSaltLen;
  for (size_t i = 0; i < in.size(); ++i) p[i] = in[i] ^ d[i % 32];
  return in.size() + kSaltLen;
}

}  // namespace korvel::hysteria::obfs
