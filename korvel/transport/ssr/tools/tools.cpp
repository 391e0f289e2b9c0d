/*
 * Supplies the hashing and random numbers that the protocol methods build on. The public digest
 * and HMAC functions share one template pair, which runs on a digest context owned by the calling
 * thread. XorShift128Plus is deterministic, so two peers seeding it alike get the same sequence,
 * whereas RandBytes and Rand take their randomness from OpenSSL. Failures that a caller could not
 * be told about through the return types, such as a missing digest or a short seed, abort the
 * process.
 */
#include "korvel/transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

namespace korvel::ssr::tools {
namespace {

// The digests fetched once: the implicit fetch of EVP_md5() and friends costs more than hashing a frame.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (!md) std::abort();
  return md;
}
const EVP_MD* md5() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}
const EVP_MD* sha1() {
  static const EVP_MD* md = fetched("SHA1");
  return md;
}

// One digest context per thread, reused.
EVP_MD_CTX* context() {
  struct holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~holder() { EVP_MD_CTX_free(ctx); }
  };
  // Because the context is shared within a thread, one digest must finish before the next begins;
  // hmac keeps to this by completing the inner hash first.
  thread_local holder h;
  return h.ctx;
}

// N must equal the digest's output size, 16 for MD5 and 20 for SHA-1, because EVP_DigestFinal_ex
// writes that many bytes into out. Taking two spans saves joining pad and message in a buffer.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  std::array<uint8_t, N> out{};
  unsigned int n = 0;
  EVP_MD_CTX* ctx = context();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, a.data(), a.size());
  EVP_DigestUpdate(ctx, b.data(), b.size());
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  return out;
}

// RFC 2104 over a 64-byte block.
template <size_t N>
std::array<uint8_t, N> hmac(const EVP_MD* md, std::span<const uint8_t> key, std::span<const uint8_t> data) {
  // The zero fill pads short keys. A 64-byte key is used as it is; one of 65 bytes is hashed to N
  // bytes first.
  uint8_t k[64] = {};
  if (key.size() > 64) {
    auto h = digest<N>(md, key);
    std::memcpy(k, h.data(), N);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  auto inner = digest<N>(md, pad, data);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  return digest<N>(md, pad, inner);
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::array<uint8_t, 16> HmacMD5(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<16>(md5(), key, data);
}
std::array<uint8_t, 20> HmacSHA1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  return hmac<20>(sha1(), key, data);
}
std::array<uint8_t, 16> MD5Sum(std::span<const uint8_t> data) { return digest<16>(md5(), data); }
std::array<uint8_t, 20> SHA1Sum(std::span<const uint8_t> data) { return digest<20>(sha1(), data); }

// Peers must produce identical values, so the shifts, their order and the wrapping addition are
// fixed. From state 1, 2 the new state is 2, 8388675 and the result is 8388677.
uint64_t XorShift128Plus::Next() {
  uint64_t x = s_[0];
  const uint64_t y = s_[1];
  s_[0] = y;
  x ^= x << 23;
  x ^= x >> 17;
  x ^= y ^ (y >> 26);
  s_[1] = x;
  return x + y;
}

// Takes the first 16 bytes as two little-endian words and ignores the rest.
void XorShift128Plus::InitFromBin(std::span<const uint8_t> bin) {
  if (bin.size() < 16) std::abort();
  s_[0] = le64(bin.data());
  s_[1] = le64(bin.data() + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const uint8_t> bin, size_t length) {
  if (bin.size() < 16) std::abort();
  uint8_t b[16];
  std::memcpy(b, bin.data(), 16);
  // Mixing in the length gives each frame size its own sequence under the same hash. It overwrites
  // two bytes of a copy, so the caller's hash stays intact for the chain.
  PutLE16(b, static_cast<uint32_t>(length & 0xFFFF));
  InitFromBin(b);
  for (int i = 0; i < 4; ++i) Next();
}

void RandBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Rand::Rand() {
  std::array<uint64_t, 4> seed{};
  RandBytes(std::span(reinterpret_cast<uint8_t*>(seed.data()), sizeof seed));
  // seed_seq keeps 32 bits of each value, so the four 64-bit words are split in halves to use all
  // 256 bits.
  std::seed_seq seq{uint32_t(seed[0]), uint32_t(seed[0] >> 32), uint32_t(seed[1]), uint32_t(seed[1] >> 32),
                    uint32_t(seed[2]), uint32_t(seed[2] >> 32), uint32_t(seed[3]), uint32_t(seed[3] >> 32)};
  g_.seed(seq);
}

uint64_t Rand::Intn(uint64_t n) {
  // Without this, n - 1 would wrap around and the result could be any 64-bit value.
  if (n == 0) return 0;
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(g_);
}

double Rand::Float64() { return std::uniform_real_distribution<double>(0.0, 1.0)(g_); }

}  // namespace korvel::ssr::tools
