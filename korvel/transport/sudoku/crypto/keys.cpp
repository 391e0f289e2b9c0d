/*
 * Decodes a private key from hexadecimal text and multiplies the edwards25519 base point by it.
 * Each 32-byte part has to be a scalar below the group order; the two halves of a 64-byte key are
 * first added modulo that order, so both forms end in the same multiplication. Failures come back
 * as error text, with the cause wrapped inside where there is one.
 */
#include "korvel/transport/sudoku/crypto/keys.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

namespace korvel::sudoku::crypto {

namespace {

// The group order l, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

const Error& errScalarEncoding() {
  static const Error e("edwards25519: invalid scalar encoding");
  return e;
}

// Compares from byte 31 down because the numbers are little-endian, so the first differing byte
// decides. The top byte of l is 0x10: a scalar ending in 0x0f passes at once, one ending in 0x11
// fails at once.
bool canonical(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kOrder[i]) return s[i] < kOrder[i];
  }
  return false;  // equal to l
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::vector<uint8_t>> decodeHex(std::string_view s) {
  std::vector<uint8_t> out;
  size_t i = 0;
  for (; i + 1 < s.size(); i += 2) {
    int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
    char bad = hi < 0 ? s[i] : s[i + 1];
    if (hi < 0 || lo < 0) {
      char buf[64];
      auto u = static_cast<unsigned char>(bad);
      if (u >= 0x20 && u < 0x7F) {
        std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X '%c'", u, bad);
      } else {
        std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", u);
      }
      return Fail(buf);
    }
    out.push_back(uint8_t(hi << 4 | lo));
  }
  // One character is left over. A bad digit is reported before the odd length: "abz" names z,
  // while "abc" gives the length error.
  if (i < s.size()) {
    if (hexValue(s[i]) < 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "encoding/hex: invalid byte: U+%04X", static_cast<unsigned char>(s[i]));
      return Fail(buf);
    }
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

Error wrapKeyError(const std::string& text, const Error& cause) { return Error::Wrap(text + cause.Text(), {cause}); }

Point baseTimes(const uint8_t* scalar) {
  Point p{};
  // libsodium refuses the identity (scalar 0); its encoding is 01 00...00.
  if (sodium_is_zero(scalar, 32)) {
    p[0] = 1;
    return p;
  }
  // Clamping would alter bits of the scalar, and the sum of two halves would then no longer give
  // the point of the whole key.
  crypto_scalarmult_ed25519_base_noclamp(p.data(), scalar);
  return p;
}

}  // namespace

Result<Point> RecoverPublicKey(std::string_view keyHex) {
  auto raw = decodeHex(keyHex);
  if (!raw) return Fail(wrapKeyError("invalid hex: ", raw.error()));
  if (sodium_init() < 0) return Fail("sodium initialisation failed");
  if (raw->size() == 32) {
    if (!canonical(raw->data())) return Fail(wrapKeyError("invalid scalar: ", errScalarEncoding()));
    return baseTimes(raw->data());
  }
  if (raw->size() == 64) {
    if (!canonical(raw->data())) return Fail(wrapKeyError("invalid scalar r: ", errScalarEncoding()));
    if (!canonical(raw->data() + 32)) return Fail(wrapKeyError("invalid scalar k: ", errScalarEncoding()));
    uint8_t sum[32];
    // The sum is reduced modulo l and can be zero, for instance with halves 1 and l - 1; baseTimes
    // handles that case itself.
    crypto_core_ed25519_scalar_add(sum, raw->data(), raw->data() + 32);
    return baseTimes(sum);
  }
  return Fail("invalid key length: must be 32 bytes (Master) or 64 bytes (Split)");
}

std::string EncodePoint(const Point& p) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : p) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace korvel::sudoku::crypto
