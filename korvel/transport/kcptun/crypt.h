// The per-datagram packet crypt of the KCP tunnel: a random nonce and a CRC-32 in front of every datagram, the
// whole datagram enciphered in place with a fixed-IV cipher feedback (or a stream cipher, an XOR pad, AES-GCM).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::kcptun {

// Nonce (16) and CRC-32 (4) in front of the payload of every cipher but "null" and "aes-128-gcm".
inline constexpr size_t kCryptHeader = 20;
inline constexpr size_t kGCMNonce = 12, kGCMTag = 16;

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // Bytes the layer adds in front of (and, for GCM, behind) the payload.
  virtual size_t Overhead() const { return kCryptHeader; }
  // The datagram for payload.
  virtual std::vector<uint8_t> Seal(std::span<const uint8_t> payload) = 0;
  // The payload of a datagram, or false for one that does not check out (dropped silently by callers).
  virtual bool Open(std::span<uint8_t> datagram, std::span<uint8_t>* payload) = 0;
};
using BlockCryptPtr = std::shared_ptr<BlockCrypt>;

// PBKDF2-HMAC-SHA1 over key with the tools' salt "kcp-go", 4096 rounds, 32 bytes.
std::array<uint8_t, 32> DeriveKey(const std::string& key);
// The cipher of a crypt name ("aes" for a name not listed); none for "null".
BlockCryptPtr NewBlockCrypt(const std::string& crypt, const std::array<uint8_t, 32>& key);
// Whether the name is one of the listed crypts.
bool KnownCrypt(const std::string& crypt);

// CRC-32 (IEEE, as zlib) and CRC-32C (Castagnoli).
uint32_t CRC32(std::span<const uint8_t> b);
uint32_t CRC32C(std::span<const uint8_t> b, uint32_t crc = 0);

}  // namespace korvel::kcptun
