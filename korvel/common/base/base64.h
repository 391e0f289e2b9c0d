// The one base64 codec: standard or URL-safe alphabet, padded or not, as the variant says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace korvel {

enum class Base64 { Std, RawStd, URL, RawURL };

// Lenient skips line breaks and ignores the unused bits of a final partial group (share links, subscriptions).
// Exact takes neither: one text per byte string (age files, HTTP Basic credentials).
enum class Base64Check { Lenient, Exact };

std::string EncodeBase64(std::span<const uint8_t> bytes, Base64 variant);
std::string EncodeBase64(std::string_view bytes, Base64 variant);

// The bytes of every complete group before the first fault, whether the whole input decoded, and else the
// input offset of the fault: the first byte that cannot be there, the last "=" of an unfinished padding, or the
// input's length when it ends inside a group.
struct Base64Decoded {
  std::string bytes;
  bool ok = false;
  size_t faultAt = 0;
};
Base64Decoded DecodeBase64(std::string_view in, Base64 variant, Base64Check check = Base64Check::Lenient);

}  // namespace korvel
