// The engine's own AEADs, for the methods no system library offers here: AES-GCM-SIV, ChaCha8-Poly1305 (and
// its extended-nonce form), AEGIS-128L and AEGIS-256, Ascon-128 and Ascon-128a, Deoxys-II-256-128 and LEA in
// GCM. Each is a shadowaead::AEAD with a 16-byte tag and no associated data, as the Shadowsocks framing uses them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "korvel/transport/shadowsocks/shadowaead/cipher.h"

namespace korvel::shadowsocks::ciphers {

using shadowaead::AEADPtr;

Result<AEADPtr> NewAESGCMSIV(std::span<const uint8_t> key);        // 16 or 32 bytes, 12-byte nonce
Result<AEADPtr> NewChacha8Poly1305(std::span<const uint8_t> key);   // 32 bytes, 12-byte nonce
Result<AEADPtr> NewXChacha8Poly1305(std::span<const uint8_t> key);  // 32 bytes, 24-byte nonce
// The RFC 8439 AEAD over ChaCha of any even round count (20 gives the standard one), 12 or 24-byte nonce.
Result<AEADPtr> NewChachaPoly1305(std::span<const uint8_t> key, int rounds, bool extendedNonce);
Result<AEADPtr> NewAEGIS128L(std::span<const uint8_t> key);         // 16 bytes, 16-byte nonce
Result<AEADPtr> NewAEGIS256(std::span<const uint8_t> key);          // 32 bytes, 32-byte nonce
Result<AEADPtr> NewAscon128(std::span<const uint8_t> key);          // 16 bytes, 16-byte nonce
Result<AEADPtr> NewAscon128a(std::span<const uint8_t> key);         // 16 bytes, 16-byte nonce
Result<AEADPtr> NewDeoxysII256(std::span<const uint8_t> key);       // 32 bytes, 15-byte nonce
Result<AEADPtr> NewLEAGCM(std::span<const uint8_t> key);            // 16, 24 or 32 bytes, 12-byte nonce

// The engine's AEAD methods that the kernel's own table lacks: the key size and the AEAD of a subkey. A method
// listed without a maker is known but refused.
struct Method {
  std::string_view name;
  size_t keySize;
  shadowaead::AEADMaker make;
};
const Method* FindMethod(std::string_view name);

// The block functions under the AEADs, for their own vectors.
// One ChaCha block (RFC 8439 layout) of `rounds` rounds; with feedForward false the HChaCha form (no final add).
void ChaChaBlock(uint32_t out[16], const uint32_t in[16], int rounds, bool feedForward = true);
// HChaCha with `rounds` rounds: the 32-byte subkey of a key and the first 16 bytes of an extended nonce.
std::array<uint8_t, 32> HChaCha(std::span<const uint8_t, 32> key, std::span<const uint8_t, 16> nonce, int rounds);
// One LEA block encryption (KS X 3246) under a 16, 24 or 32-byte key.
std::array<uint8_t, 16> LEAEncrypt(std::span<const uint8_t> key, std::span<const uint8_t, 16> block);

}  // namespace korvel::shadowsocks::ciphers
