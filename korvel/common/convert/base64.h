// Base64 as share links write it: the tries over the variants a link may use, on top of the one codec.
#pragma once

#include <string>
#include <string_view>

#include "korvel/common/base/base64.h"
#include "korvel/common/base/error.h"

namespace korvel::convert {

using korvel::Base64;
using korvel::Base64Decoded;
using korvel::DecodeBase64;

// Unpadded standard, then padded standard; the second failure is the error.
Result<std::string> tryDecodeBase64(std::string_view in);
// By length: padded variants for a multiple of 4, unpadded ones otherwise; standard before URL-safe.
Result<std::string> TryDecodeBase64(std::string_view in);
// "+" to "-" and "/" to "_".
std::string urlSafe(std::string_view s);

}  // namespace korvel::convert
