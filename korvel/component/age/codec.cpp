#include <sodium.h>

#include <array>
#include <cstring>

#include "korvel/component/age/detail.h"

namespace korvel::age::detail {

namespace {

// The alphabet's values; 64 marks every other byte. Armored text is ciphertext, so a table lookup (not
// constant-time) is fine here and much faster than sodium's decoder.
constexpr std::array<uint8_t, 256> kB64 = [] {
  std::array<uint8_t, 256> t{};
  t.fill(64);
  constexpr std::string_view a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < a.size(); ++i) t[static_cast<uint8_t>(a[i])] = static_cast<uint8_t>(i);
  return t;
}();

}  // namespace

long Base64Append(std::string_view text, bool padded, std::string& out) {
  size_t n = text.size();
  size_t pad = 0;
  if (padded) {
    if (n % 4 != 0) return -1;
    while (pad < 2 && n > pad && text[n - 1 - pad] == '=') ++pad;
    n -= pad;
  } else if (n % 4 == 1) {
    return -1;
  }
  size_t at = out.size();
  out.resize(at + n / 4 * 3 + (n % 4 ? n % 4 - 1 : 0));
  auto* dst = reinterpret_cast<uint8_t*>(out.data() + at);
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    uint32_t a = kB64[src[i]], b = kB64[src[i + 1]], c = kB64[src[i + 2]], d = kB64[src[i + 3]];
    if ((a | b | c | d) & 64) {
      out.resize(at);
      return -1;
    }
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    *dst++ = static_cast<uint8_t>(v >> 16);
    *dst++ = static_cast<uint8_t>(v >> 8);
    *dst++ = static_cast<uint8_t>(v);
  }
  size_t rest = n - i;
  if (padded && rest != (pad ? 4 - pad : 0)) {
    out.resize(at);
    return -1;
  }
  if (rest) {
    uint32_t v = 0;
    for (size_t k = 0; k < rest; ++k) {
      uint32_t x = kB64[src[i + k]];
      if (x & 64) {
        out.resize(at);
        return -1;
      }
      v = v << 6 | x;
    }
    // Unused trailing bits must be zero, so every text has one encoding.
    size_t bits = rest * 6, bytes = bits / 8;
    if (v & ((1u << (bits - bytes * 8)) - 1)) {
      out.resize(at);
      return -1;
    }
    v >>= bits - bytes * 8;
    for (size_t k = bytes; k-- > 0;) *dst++ = static_cast<uint8_t>(v >> (8 * k));
  }
  return static_cast<long>(out.size() - at);
}

bool Base64Decode(std::string_view text, bool padded, std::string& out) {
  out.clear();
  return Base64Append(text, padded, out) >= 0;
}

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

uint32_t polymod(const std::vector<uint8_t>& values) {
  static constexpr uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  for (uint8_t v : values) {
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
    if (c < 33 || c > 126) return Fail("invalid character in bech32 text");
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
  }
  if (lower && upper) return Fail("mixed case in bech32 text");
  std::string s(text);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  size_t pos = s.rfind('1');
  if (pos == std::string::npos || pos < 1 || pos + 7 > s.size()) return Fail("separator '1' at invalid position");
  std::vector<uint8_t> values;
  values.reserve(pos * 2 + 1 + s.size() - pos - 1);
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
  block.push_back('\x01');
  auto okm = HmacSha256(prk, block);
  sodium_memzero(prk.data(), prk.size());
  return okm;
}

}  // namespace korvel::age::detail
