// SSH keys as configured: public keys in their one-line authorized-keys form and wire encoding, and the check
// that a private key in PEM or OpenSSH form can be read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::ssh {

struct PublicKey {
  std::string Type;           // the algorithm name inside the encoding ("ssh-ed25519", "ssh-rsa", ...)
  std::vector<uint8_t> Wire;  // the key's wire encoding

  bool operator==(const PublicKey&) const = default;
};

// A public key in wire encoding; the encoding is checked for its algorithm's fields and nothing after them.
Result<PublicKey> ParsePublicKey(std::span<const uint8_t> wire);
// One authorized-keys line: algorithm name, Base64 encoding, optional comment.
Result<PublicKey> ParseAuthorizedKey(std::string_view line);
// "<type> <Base64 of the wire encoding>": the line that pins this key.
std::string AuthorizedKeyLine(const PublicKey& key);

// Whether key (PEM or OpenSSH form) can be read with passphrase (empty: none). An encrypted OpenSSH key is
// checked for its structure here; its passphrase is proven when the key is used.
Error CheckPrivateKey(std::string_view key, std::string_view passphrase);

}  // namespace korvel::ssh
