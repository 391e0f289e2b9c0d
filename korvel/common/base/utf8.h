// Texts that leave the process as JSON must be UTF-8: bytes from servers, clients and files need not be.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// True when s is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsValidUTF8(std::string_view s);

// s with each byte that starts no well-formed sequence replaced by U+FFFD; s itself when it is valid.
std::string ToValidUTF8(std::string s);

}  // namespace korvel
