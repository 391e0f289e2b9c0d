// Building blocks of the age reader, shared by its files and its tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::age::detail {

inline constexpr size_t kColumnsPerLine = 64;
inline constexpr size_t kBytesPerLine = kColumnsPerLine / 4 * 3;

// Strict base64 of the standard alphabet: canonical trailing bits, padding as `padded` says.
// False when `text` is not valid; `out` then holds nothing useful.
bool Base64Decode(std::string_view text, bool padded, std::string& out);
// The same, appending to `out`; returns the number of bytes appended, or -1.
long Base64Append(std::string_view text, bool padded, std::string& out);

// Bech32 (BIP 173 checksum, no length limit); the part before the last "1" comes back lower-cased.
struct Bech32 {
  std::string hrp;
  std::string data;
};
Result<Bech32> Bech32Decode(std::string_view text);

// HKDF-SHA-256 with a 32-byte output.
std::array<uint8_t, 32> Hkdf(std::string_view ikm, std::string_view salt, std::string_view info);
std::array<uint8_t, 32> HmacSha256(std::span<const uint8_t> key, std::string_view message);

struct Stanza {
  std::string type;
  std::vector<std::string> args;
  std::string body;
};

struct Header {
  std::vector<Stanza> stanzas;
  std::string mac;         // 32 bytes
  std::string_view signedPart;  // the header up to and including "---"
  size_t payloadOffset = 0;
};

// Parses the binary header at the start of `file`; the views point into `file`.
Result<Header> ParseHeader(std::string_view file);

// Opens the STREAM payload (nonce and chunks) with the file key.
Result<std::string> DecryptPayload(std::string_view payload, std::span<const uint8_t> fileKey);

}  // namespace korvel::age::detail
