/*
 * Holds the known Shadowsocks method names and decides whether a method and password can make a
 * cipher. The 2022 methods carry real keys in the password, so their key text is checked; for the
 * others a known name is enough.
 */
#include "korvel/common/convert/cipher.h"

#include <algorithm>
#include <array>

#include "korvel/common/convert/base64.h"

namespace korvel::convert {
namespace {

constexpr std::string_view kMethods[] = {
    "none",
    "aes-128-gcm",
    "aes-192-gcm",
    "aes-256-gcm",
    "chacha20-ietf-poly1305",
    "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305",
    "rabbit128-poly1305",
    "aes-128-ccm",
    "aes-192-ccm",
    "aes-256-ccm",
    "aes-128-gcm-siv",
    "aes-256-gcm-siv",
    "aegis-128l",
    "aegis-256",
    "aez-384",
    "deoxys-ii-256-128",
    "lea-128-gcm",
    "lea-192-gcm",
    "lea-256-gcm",
    "ascon128",
    "ascon128a",
    "2022-blake3-aes-128-gcm",
    "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305",
    "2022-blake3-chacha8-poly1305",
    "2022-blake3-aes-128-ccm",
    "2022-blake3-aes-256-ccm",
    "aes-128-ctr",
    "aes-192-ctr",
    "aes-256-ctr",
    "aes-128-cfb",
    "aes-192-cfb",
    "aes-256-cfb",
    "rc4-md5",
    "chacha20-ietf",
    "xchacha20",
    "chacha20",
};

// keyLen counts decoded bytes, not base64 characters: a 16-byte key is written with 24 characters,
// a 32-byte key with 44.
struct method2022 {
  std::string_view name;
  size_t keyLen;
};
// These names also stand in kMethods; a name added there alone would be accepted with any
// password.
constexpr std::array<method2022, 6> k2022{{
    {"2022-blake3-aes-128-gcm", 16},
    {"2022-blake3-aes-256-gcm", 32},
    {"2022-blake3-chacha20-poly1305", 32},
    {"2022-blake3-chacha8-poly1305", 32},
    {"2022-blake3-aes-128-ccm", 16},
    {"2022-blake3-aes-256-ccm", 32},
}};

}  // namespace

std::span<const std::string_view> ShadowsocksMethods() { return kMethods; }

bool ShadowsocksCipherAccepted(std::string_view method, std::string_view password) {
  for (const auto& m : k2022) {
    if (m.name != method) continue;
    // One key, or the identity keys and the user key joined by ":"; each the padded base64 of keyLen bytes.
    if (password.empty()) return false;
    // Each pass checks one key and cuts it off: "k1:k2" checks k1, then k2. One bad key rejects
    // the whole password, and so does a trailing ":", which leaves an empty last key.
    while (true) {
      size_t colon = password.find(':');
      // Without a colon the length is npos, so substr takes all that is left.
      auto key = DecodeBase64(password.substr(0, colon), Base64::Std);
      if (!key.ok || key.bytes.size() != m.keyLen) return false;
      if (colon == std::string_view::npos) return true;
      password.remove_prefix(colon + 1);
    }
  }
  // The password plays no part here, and the name must match exactly, including case.
  return std::find(std::begin(kMethods), std::end(kMethods), method) != std::end(kMethods);
}

}  // namespace korvel::convert
