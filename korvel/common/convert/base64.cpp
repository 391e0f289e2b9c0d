#include "korvel/common/convert/base64.h"

#include <array>
#include <cstdint>

namespace korvel::convert {
namespace {

constexpr std::array<int8_t, 256> table(char c62, char c63) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* std = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int i = 0; i < 62; ++i) t[static_cast<unsigned char>(std[i])] = static_cast<int8_t>(i);
  t[static_cast<unsigned char>(c62)] = 62;
  t[static_cast<unsigned char>(c63)] = 63;
  return t;
}
constexpr auto kStd = table('+', '/');
constexpr auto kURL = table('-', '_');

Error corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Base64Decoded DecodeBase64(std::string_view in, Base64 variant) {
  const auto& t = (variant == Base64::Std || variant == Base64::RawStd) ? kStd : kURL;
  const bool padded = variant == Base64::Std || variant == Base64::URL;
  Base64Decoded out;
  out.bytes.reserve(in.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int n = 0;  // sextets in the current group
  size_t i = 0;
  auto flush = [&](int sextets) {
    if (sextets == 4) {
      out.bytes.push_back(static_cast<char>(acc >> 16));
      out.bytes.push_back(static_cast<char>(acc >> 8));
      out.bytes.push_back(static_cast<char>(acc));
    } else if (sextets == 3) {
      out.bytes.push_back(static_cast<char>(acc >> 10));
      out.bytes.push_back(static_cast<char>(acc >> 2));
    } else if (sextets == 2) {
      out.bytes.push_back(static_cast<char>(acc >> 4));
    }
  };
  for (; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '\r' || c == '\n') continue;
    if (c == '=' && padded) break;
    int v = t[c];
    if (v < 0) return out;
    acc = acc << 6 | static_cast<uint32_t>(v);
    if (++n == 4) {
      flush(4);
      acc = 0;
      n = 0;
    }
  }
  if (i == in.size()) {  // no padding seen
    if (padded && n != 0) return out;
    if (n == 1) return out;
    flush(n);
    out.ok = true;
    return out;
  }
  // Padding: two or three sextets, then "=" or "==" to complete the group, then only line breaks.
  if (n < 2) return out;
  int want = 4 - n, seen = 0;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\r' || c == '\n') continue;
    if (c != '=' || seen == want) return out;
    ++seen;
  }
  if (seen != want) return out;
  flush(n);
  out.ok = true;
  return out;
}

Result<std::string> tryDecodeBase64(std::string_view in) {
  if (auto d = DecodeBase64(in, Base64::RawStd); d.ok) return std::move(d.bytes);
  if (auto d = DecodeBase64(in, Base64::Std); d.ok) return std::move(d.bytes);
  size_t at = 0;
  while (at < in.size() && kStd[static_cast<unsigned char>(in[at])] >= 0) ++at;
  return Fail(corrupt(at));
}

Result<std::string> TryDecodeBase64(std::string_view in) {
  bool whole = in.size() % 4 == 0;
  for (Base64 v : whole ? std::array{Base64::Std, Base64::URL} : std::array{Base64::RawStd, Base64::RawURL}) {
    if (auto d = DecodeBase64(in, v); d.ok) return std::move(d.bytes);
  }
  return Fail("invalid base64-encoded string");
}

std::string urlSafe(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

}  // namespace korvel::convert
