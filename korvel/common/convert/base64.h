// Strict base64 decoding for share links: standard or URL-safe alphabet, padded or not. Line breaks inside the
// input are skipped; anything else outside the alphabet, misplaced padding and a truncated final group fail.
#pragma once

#include <string>
#include <string_view>

#include "korvel/common/base/error.h"

namespace korvel::convert {

enum class Base64 { Std, RawStd, URL, RawURL };

// The bytes of every complete group before the first fault, and whether the whole input decoded.
struct Base64Decoded {
  std::string bytes;
  bool ok = false;
};
Base64Decoded DecodeBase64(std::string_view in, Base64 variant);

// Unpadded standard, then padded standard; the second failure is the error.
Result<std::string> tryDecodeBase64(std::string_view in);
// By length: padded variants for a multiple of 4, unpadded ones otherwise; standard before URL-safe.
Result<std::string> TryDecodeBase64(std::string_view in);
// "+" to "-" and "/" to "_".
std::string urlSafe(std::string_view s);

}  // namespace korvel::convert
