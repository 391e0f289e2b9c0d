/*
 * Decodes the text forms used by age and derives its keys. The base64 helpers serve armor, header
 * fields and stanza bodies; Bech32Decode turns a secret key line into a prefix and raw bytes, with
 * polymod checking its checksum. Hkdf is built from two HmacSha256 calls.
 */
#include <sodium.h>

#include <array>
#include <cstring>

#include "korvel/common/base/base64.h"
#include "korvel/component/age/detail.h"

namespace korvel::age::detail {

long Base64Append(std::string_view text, bool padded, std::string& out) {
  auto d = DecodeBase64(text, padded ? Base64::Std : Base64::RawStd, Base64Check::Exact);
  if (!d.ok) return -1;
  // Reached only after a full decode, so a failure leaves the earlier contents of out as they
  // were.
  out += d.bytes;
  return static_cast<long>(d.bytes.size());
}

bool Base64Decode(std::string_view text, bool padded, std::string& out) {
  out.clear();
  return Base64Append(text, padded, out) >= 0;
}

namespace {

// A character's index is its 5-bit value: 'q' is 0, 'p' is 1, 'l' is 31.
constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
    // chk holds 30 bits; the five about to be shifted out select which generators are mixed back
    // in.
    uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= kGen[i];
    }
  }
  return chk;
}

}  // namespace

Result<Bech32> Bech32Decode(std::string_view text) {
  bool lower = false, upper = false;
  for (char c : text) {
    // Bytes above 127 fail whether char is signed (negative) or unsigned.
    if (c < 33 || c > 126) return Fail("invalid character in bech32 text");
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return Fail("mixed case in bech32 text");
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The last '1' separates, since the prefix may contain one and the data alphabet does not. Six
  // checksum characters must follow: with pos 1 the shortest text has 8 characters.
  size_t pos = s.rfind('1');
  if (pos == std::string::npos || pos < 1 || pos + 7 > s.size()) return Fail("separator '1' at invalid position");
  std::vector<uint8_t> values;
  values.reserve(pos * 2 + 1 + s.size() - pos - 1);
  // The checksum covers the prefix as high bits, a zero, then low bits: 'a' (97) gives 3 and later
  // 1.
  for (size_t i = 0; i < pos; ++i) values.push_back(static_cast<uint8_t>(s[i]) >> 5);
  values.push_back(0);
  for (size_t i = 0; i < pos; ++i) values.push_back(static_cast<uint8_t>(s[i]) & 31);
  std::vector<uint8_t> data;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    size_t d = kCharset.find(s[i]);
    if (d == std::string_view::npos) return Fail("invalid character in bech32 data");
    data.push_back(static_cast<uint8_t>(d));
    values.push_back(static_cast<uint8_t>(d));
  }
  if (polymod(values) != 1) return Fail("invalid bech32 checksum");
  data.resize(data.size() - 6);
  // 5-bit groups to bytes; the padding must be short and zero.
  Bech32 out{s.substr(0, pos), {}};
  // 32 bytes arrive as 52 groups, 260 bits, leaving 4 padding bits. Old bits overflowing out of
  // acc do no harm, as only the lowest ones are read.
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : data) {
    acc = (acc << 5) | v;
    bits += 5;
    while (bits >= 8) {
      bits -= 8;
      out.data.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 5 || ((acc << (8 - bits)) & 0xff) != 0) return Fail("invalid bech32 padding");
  return out;
}

std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::string_view message) {
  // Empty spans may carry a null pointer, which sodium's prototypes forbid.
  static const uint8_t kNone = 0;
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.empty() ? &kNone : key.data(), key.size());
  crypto_auth_hmacsha256_update(
      &st, message.empty() ? &kNone : reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::array<uint8_t, 32> out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

std::array<uint8_t, 32> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info) {
  auto prk = HmacSha256({reinterpret_cast<const uint8_t*>(salt.data()), salt.size()}, ikm);
  std::string block(info);
  // A 32-byte output is a single HMAC block, so the expand step runs once, with counter byte 1.
  block.push_back('\x01');
  auto okm = HmacSha256(prk, block);
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

}  // namespace korvel::age::detail
