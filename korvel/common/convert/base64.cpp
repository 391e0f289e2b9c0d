/*
 * Decodes base64 text whose variant is not known beforehand by trying variants in turn until one
 * succeeds. One entry point tries the standard alphabet only, the other also takes the URL-safe
 * one and picks padding by length.
 */
#include "korvel/common/convert/base64.h"

#include <array>

namespace korvel::convert {
namespace {

bool inStdAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error corrupt(size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Result<std::string> tryDecodeBase64(std::string_view in) {
  if (auto d = DecodeBase64(in, Base64::RawStd); d.ok) return std::move(d.bytes);
  if (auto d = DecodeBase64(in, Base64::Std); d.ok) return std::move(d.bytes);
  // Finds the position to report: "ab*d" gives 2, and a text wholly inside the alphabet gives its
  // length.
  size_t at = 0;
  while (at < in.size() && inStdAlphabet(in[at])) ++at;
  return Fail(corrupt(at));
}

Result<std::string> TryDecodeBase64(std::string_view in) {
  // Length 8 tries the padded variants, length 6 the unpadded ones.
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
