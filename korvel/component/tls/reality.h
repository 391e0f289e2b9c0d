// The REALITY client settings the TLS layer consumes.
#pragma once

#include <array>
#include <cstdint>

namespace korvel::tls {

struct RealityConfig {
  std::array<uint8_t, 32> PublicKey{};  // the server's X25519 public key
  std::array<uint8_t, 8> ShortID{};
  bool SupportX25519MLKEM768 = false;
};

}  // namespace korvel::tls
