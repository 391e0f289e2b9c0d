/*
 * Computes an AES round by table lookup, multiplies in GHASH's field four bits at a time, and
 * builds GCM from that multiply and a block function supplied by the caller. The AES tables are
 * built once, on first use, and shared by later rounds, while a GHash carries its own key table
 * and accumulator. Sealing runs the counter mode first and then tags the ciphertext it wrote.
 * Opening recomputes the tag first and decrypts only if it matches. Both start from the same
 * counter block, the nonce followed by 1, which masks the tag, so the text begins at counter 2.
 */
#include "korvel/transport/shadowsocks/engine/ciphers/blocks.h"

#include <openssl/crypto.h>

#include <array>

namespace korvel::shadowsocks::ciphers::blocks {
namespace {

// Doubles in GF(2^8): when the top bit falls out, 0x1b is xored in to reduce the result, so 0x80
// becomes 0x1b.
uint8_t xtime(uint8_t x) { return static_cast<uint8_t>(x << 1 ^ ((x >> 7) * 0x1b)); }

uint8_t gfMul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  for (; b; b >>= 1, a = xtime(a))
    if (b & 1) r ^= a;
  return r;
}

// The S-box from its definition (inverse in GF(2^8), then the affine map), and the four round tables: T[r][x] is
// the column MixColumns makes of S[x] standing in row r.
struct aesTables {
  uint32_t t[4][256];
  aesTables() {
    uint8_t sbox[256];
    for (int x = 0; x < 256; ++x) {
      // Zero has no inverse and keeps 0 here, as AES defines. For x = 1 the inverse is 1, the
      // rotations xor to 0x1f, and adding 0x63 gives 0x7c.
      uint8_t inv = 0;
      for (int y = 1; y < 256 && x; ++y)
        if (gfMul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1) inv = static_cast<uint8_t>(y);
      uint8_t s = inv;
      for (int i = 1; i < 5; ++i) s ^= static_cast<uint8_t>(inv << i | inv >> (8 - i));
      sbox[x] = s ^ 0x63;
    }
    for (int x = 0; x < 256; ++x) {
      const uint8_t s = sbox[x], s2 = xtime(s), s3 = s2 ^ s;
      const uint8_t col[4][4] = {{s2, s, s, s3}, {s3, s2, s, s}, {s, s3, s2, s}, {s, s, s3, s2}};
      // Row 0 lands in the low byte, matching the little-endian load and store in AESRound. For x
      // = 1 the bytes f8 7c 7c 84 become 0x847c7cf8 in t[0].
      for (int r = 0; r < 4; ++r) t[r][x] = load32le(col[r]);
    }
  }
};

const aesTables& tables() {
  static const aesTables t;
  return t;
}

// The reduction of the four bits shifted out of the low end, for GHASH's 4-bit table multiply.
constexpr std::array<uint16_t, 16> kLast4 = [] {
  std::array<uint16_t, 16> t{};
  for (int i = 0; i < 16; ++i) {
    uint16_t v = 0;
    // Bit 0 leaves first and its reduction is shifted three more places, giving 0x1c20 for i = 1.
    // Bit 3 leaves last and gives 0xe100. mul puts the value back into the top 16 bits.
    for (int bit = 0; bit < 4; ++bit)
      if (i & (1 << bit)) v ^= static_cast<uint16_t>(0xe100 >> (3 - bit));
    t[i] = v;
  }
  return t;
}();

}  // namespace

Block AESRound(const Block& in, const Block& roundKey) {
  const auto& t = tables().t;
  Block out;
  for (int c = 0; c < 4; ++c) {
    // ShiftRows is done by the indexing: row r of output column c comes from input column c + r,
    // modulo 4.
    const uint32_t w = t[0][in.b[c * 4]] ^ t[1][in.b[((c + 1) & 3) * 4 + 1]] ^ t[2][in.b[((c + 2) & 3) * 4 + 2]] ^
                       t[3][in.b[((c + 3) & 3) * 4 + 3]];
    store32le(out.b + c * 4, w ^ load32le(roundKey.b + c * 4));
  }
  return out;
}

GHash::GHash(const uint8_t h[16]) {
  uint64_t vh = load64be(h), vl = load64be(h + 8);
  hh_[0] = hl_[0] = 0;
  // GHASH's bit order is reflected, so index 8 stands for H itself, and 4, 2 and 1 for H shifted
  // right once, twice and three times with reduction. The remaining entries are sums, such as 5 =
  // 4 ^ 1.
  hh_[8] = vh;
  hl_[8] = vl;
  for (int i = 4; i > 0; i >>= 1) {
    const uint64_t t = (vl & 1) * 0xe100000000000000ULL;
    vl = vh << 63 | vl >> 1;
    vh = vh >> 1 ^ t;
    hh_[i] = vh;
    hl_[i] = vl;
  }
  for (int i = 2; i <= 8; i *= 2) {
    for (int j = 1; j < i; ++j) {
      hh_[i + j] = hh_[i] ^ hh_[j];
      hl_[i + j] = hl_[i] ^ hl_[j];
    }
  }
}

GHash::~GHash() {
  Wipe(hh_, sizeof hh_);
  Wipe(hl_, sizeof hl_);
  Wipe(y_, sizeof y_);
}

void GHash::mul() {
  const uint8_t* x = y_;
  uint8_t lo = x[15] & 0xf;
  uint64_t zh = hh_[lo], zl = hl_[lo];
  for (int i = 15; i >= 0; --i) {
    lo = x[i] & 0xf;
    const uint8_t hi = x[i] >> 4;
    // The lowest nibble of byte 15 was already loaded as the starting value, so it must not be
    // shifted in again. Every other nibble first moves the product four bits along.
    if (i != 15) {
      const uint8_t rem = zl & 0xf;
      zl = zh << 60 | zl >> 4;
      zh = zh >> 4 ^ uint64_t{kLast4[rem]} << 48;
      zh ^= hh_[lo];
      zl ^= hl_[lo];
    }
    const uint8_t rem = zl & 0xf;
    zl = zh << 60 | zl >> 4;
    zh = zh >> 4 ^ uint64_t{kLast4[rem]} << 48;
    zh ^= hh_[hi];
    zl ^= hl_[hi];
  }
  store64be(y_, zh);
  store64be(y_ + 8, zl);
}

void GHash::UpdateBlock(const uint8_t block[16]) {
  for (int i = 0; i < 16; ++i) y_[i] ^= block[i];
  mul();
}

void GHash::Update(const uint8_t* data, size_t n) {
  for (; n >= 16; data += 16, n -= 16) UpdateBlock(data);
  // A short tail is padded and closed as a block of its own, so a text split over several calls
  // must be cut at multiples of 16 to give the same hash.
  if (n > 0) {
    uint8_t last[16] = {};
    std::memcpy(last, data, n);
    UpdateBlock(last);
  }
}

void GHash::Sum(uint8_t out[16]) const { std::memcpy(out, y_, 16); }

namespace {

// CTR from counter block j (the 32-bit big-endian counter in its last four bytes), starting at j + 1.
void gcmCTR(const BlockFn& enc, uint8_t j[16], const uint8_t* in, size_t n, uint8_t* out) {
  uint8_t ks[16];
  for (size_t at = 0; at < n; at += 16) {
    // The carry stops at byte 12, so the counter wraps without reaching the nonce: 00 00 00 ff
    // becomes 00 00 01 00.
    for (int i = 15; i >= 12; --i)
      if (++j[i] != 0) break;
    enc(j, ks);
    const size_t m = n - at < 16 ? n - at : 16;
    for (size_t i = 0; i < m; ++i) out[at + i] = in[at + i] ^ ks[i];
  }
  Wipe(ks, sizeof ks);
}

void gcmTag(const BlockFn& enc, const uint8_t* nonce12, const uint8_t* cipher, size_t n, uint8_t tag[16]) {
  uint8_t zero[16] = {}, h[16];
  enc(zero, h);
  GHash g(h);
  g.Update(cipher, n);
  uint8_t lens[16] = {};
  // The first half is the associated data's length, zero here; the second is the ciphertext length
  // in bits, so 20 bytes give 160.
  store64be(lens + 8, uint64_t{n} * 8);
  g.UpdateBlock(lens);
  uint8_t j0[16] = {}, ej0[16];
  std::memcpy(j0, nonce12, 12);
  j0[15] = 1;
  enc(j0, ej0);
  g.Sum(tag);
  for (int i = 0; i < 16; ++i) tag[i] ^= ej0[i];
  Wipe(h, sizeof h);
}

}  // namespace

void GCMSeal(const BlockFn& enc, const uint8_t* nonce12, const uint8_t* plain, size_t n, uint8_t* dst) {
  uint8_t j[16] = {};
  std::memcpy(j, nonce12, 12);
  j[15] = 1;
  gcmCTR(enc, j, plain, n, dst);
  gcmTag(enc, nonce12, dst, n, dst + n);
}

bool GCMOpen(const BlockFn& enc, const uint8_t* nonce12, const uint8_t* sealed, size_t n, uint8_t* dst) {
  uint8_t want[16];
  gcmTag(enc, nonce12, sealed, n, want);
  // n counts the ciphertext without its tag, so sealed must hold n + 16 bytes. On a mismatch dst
  // has not been touched.
  if (CRYPTO_memcmp(want, sealed + n, 16) != 0) return false;
  uint8_t j[16] = {};
  std::memcpy(j, nonce12, 12);
  j[15] = 1;
  gcmCTR(enc, j, sealed, n, dst);
  return true;
}

void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

}  // namespace korvel::shadowsocks::ciphers::blocks
