// HashType: the MD5 identity of a downloaded resource's content. The all-zero value means "no hash known".
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::utils {

struct HashType {
  std::array<uint8_t, 16> md5{};

  bool Equal(const HashType& other) const { return md5 == other.md5; }
  std::vector<uint8_t> Bytes() const { return {md5.begin(), md5.end()}; }
  static constexpr int Len() { return 16; }
  bool IsValid() const;
  // 32 lowercase hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // 32 hexadecimal digits in either case; the value changes only on success.
  Error UnmarshalText(std::string_view text);
  std::vector<uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes; any other length fails with "invalid hash length".
  Error UnmarshalBinary(std::span<const uint8_t> data);

  friend bool operator==(const HashType&, const HashType&) = default;
};

HashType MakeHash(std::span<const uint8_t> data);
HashType MakeHash(std::string_view data);
// The digest of a file's content, read in pieces (a blocking call).
Result<HashType> MakeFileHash(const std::string& path);

}  // namespace korvel::utils
