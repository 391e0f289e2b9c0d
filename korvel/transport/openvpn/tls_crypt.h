// tls-crypt: the static key's text form and the authenticate-and-encrypt transform of control packets.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::openvpn {

// The 256 key bytes of an OpenVPN static key text.
Result<std::vector<uint8_t>> DecodeStaticKey(std::span<const uint8_t> text);

struct Unwrapped {
  std::vector<uint8_t> Header;  // opcode byte and sender session id
  uint32_t PacketID = 0;
  uint32_t Time = 0;
  std::vector<uint8_t> Body;
};

// Immutable after creation; Wrap and Unwrap may run concurrently.
class TLSCrypt {
 public:
  // `client` selects the client's direction: send with the key's second half, receive with the first.
  static Result<TLSCrypt> New(std::span<const uint8_t> staticKey, bool client);

  Result<std::vector<uint8_t>> Wrap(std::span<const uint8_t> header, uint32_t packetID, uint32_t time,
                                    std::span<const uint8_t> body) const;
  Result<Unwrapped> Unwrap(std::span<const uint8_t> packet) const;

 private:
  using Key = std::array<uint8_t, 32>;
  Key encryptCipherKey{}, encryptHMACKey{}, decryptCipherKey{}, decryptHMACKey{};
};

inline Result<TLSCrypt> NewTLSCrypt(std::span<const uint8_t> staticKey, bool client) {
  return TLSCrypt::New(staticKey, client);
}

}  // namespace korvel::openvpn
