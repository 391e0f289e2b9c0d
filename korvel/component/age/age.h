// Decryption of content in the age file format (X25519 identities, armored or binary files).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::age {

// One "AGE-SECRET-KEY-1..." identity. The scalar is wiped when the identity goes away.
class X25519Identity {
 public:
  explicit X25519Identity(const std::array<uint8_t, 32>& scalar);
  X25519Identity(const X25519Identity& other);
  X25519Identity& operator=(const X25519Identity& other);
  ~X25519Identity();

  // The identity's public share (the recipient's key).
  const std::array<uint8_t, 32>& Public() const noexcept { return public_; }
  const std::array<uint8_t, 32>& Scalar() const noexcept { return scalar_; }

 private:
  std::array<uint8_t, 32> scalar_{};
  std::array<uint8_t, 32> public_{};
};

// "-----BEGIN AGE ENCRYPTED FILE-----", the first line of armored content.
inline constexpr std::string_view kArmorBegin = "-----BEGIN AGE ENCRYPTED FILE-----";
inline constexpr std::string_view kArmorEnd = "-----END AGE ENCRYPTED FILE-----";

// Sentinel: none of the given identities opens any stanza of the header.
const Error& ErrNoIdentityMatch();

// Parses a key text: one identity per line, "#" comment lines and empty lines skipped.
Result<std::vector<X25519Identity>> parseIdentities(std::string_view text);

// Decrypts armored age content with the identities of every key text, then those the kernel holds; content that is
// not armored age comes back as it is.
Result<std::string> DecryptBytes(std::string_view content, const std::vector<std::string>& keys);

// The key texts of the identities the kernel holds (its own configuration file is decrypted with these). Each is
// checked by parseIdentities when set; a bad one leaves the held list unchanged.
Error SetKernelIdentities(std::vector<std::string> keys);
std::vector<std::string> KernelIdentities();

// The lower layers, for callers that already hold a decoded file.
Result<std::string> ArmorDecode(std::string_view armored);
Result<std::string> Decrypt(std::string_view file, std::span<const X25519Identity> identities);

}  // namespace korvel::age
