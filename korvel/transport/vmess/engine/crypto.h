// The VMess protocol's primitives: its nested-HMAC key derivation, the user keys and the legacy alter ids, the
// authentication id and the sealed AEAD request header, and the ciphers that frame a body (AES-GCM,
// ChaCha20-Poly1305, AES-CFB, the SHAKE128 mask stream). Pure functions over bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::vmess::engine {

using Bytes = std::vector<uint8_t>;
using Key16 = std::array<uint8_t, 16>;

// HMAC-SHA256 nested once per path element over the salt "VMess AEAD KDF", applied to key.
std::array<uint8_t, 32> KDF(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);
Key16 KDF16(std::span<const uint8_t> key, std::initializer_list<std::string_view> path);

uint32_t FNV1a32(std::span<const uint8_t> b);
uint32_t CRC32(std::span<const uint8_t> b);
Key16 MD5(std::span<const uint8_t> b);
std::array<uint8_t, 32> SHA256(std::span<const uint8_t> b);

// MD5 of the id and the protocol's constant: the key of a user's request headers.
Key16 CmdKey(const Key16& id);
// The legacy ids derived from a primary id, in order.
std::vector<Key16> NewAlterIDs(const Key16& primary, uint16_t count);
// HMAC-MD5 of a big-endian timestamp under an id: the first 16 bytes of a legacy request.
Key16 LegacyAuth(const Key16& id, int64_t unixSeconds);
// MD5 of the timestamp four times: the IV of a legacy request header.
Key16 LegacyHeaderIV(int64_t unixSeconds);

// The 16-byte authentication id of an AEAD request at a time: time, 4 random bytes and their CRC-32, under
// AES-128 with a key derived from cmdKey.
Key16 CreateAuthID(const Key16& cmdKey, int64_t unixSeconds);
// The AES key of a user's authentication ids.
Key16 AuthIDKey(const Key16& cmdKey);
// The time of an authentication id when it decrypts to a valid one under the user's AuthIDKey.
std::optional<int64_t> OpenAuthID(const Key16& authKey, const Key16& authID);

// An AEAD request header: authentication id, sealed length, nonce, sealed header.
Bytes SealAEADHeader(const Key16& cmdKey, std::span<const uint8_t> header, int64_t unixSeconds);
// Opens the two sealed parts that follow a matching authentication id; false when one does not open.
std::optional<uint16_t> OpenAEADHeaderLength(const Key16& cmdKey, const Key16& authID,
                                             std::span<const uint8_t, 18> sealedLength,
                                             std::span<const uint8_t, 8> nonce);
std::optional<Bytes> OpenAEADHeaderPayload(const Key16& cmdKey, const Key16& authID, std::span<const uint8_t> sealed,
                                           std::span<const uint8_t, 8> nonce);

// The AEAD response header and its opening.
Bytes SealAEADResponse(const Key16& respKey, const Key16& respIV, std::span<const uint8_t> header);
std::optional<uint16_t> OpenAEADResponseLength(const Key16& respKey, const Key16& respIV,
                                               std::span<const uint8_t, 18> sealed);
std::optional<Bytes> OpenAEADResponsePayload(const Key16& respKey, const Key16& respIV,
                                             std::span<const uint8_t> sealed);

// One AEAD with a fixed key; the nonce is given per call.
class AEAD {
 public:
  enum class Kind { AES128GCM, ChaCha20Poly1305 };
  // ChaCha20-Poly1305 takes the 32-byte key the protocol derives from a 16-byte one.
  AEAD(Kind kind, const Key16& key);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  static constexpr size_t Overhead = 16;
  // out gets plain.size() + 16 bytes; out may alias plain.
  void Seal(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> plain, uint8_t* out,
            std::span<const uint8_t> ad = {});
  // plain.size() + 16 == sealed.size(); false when the tag does not match.
  bool Open(std::span<const uint8_t, 12> nonce, std::span<const uint8_t> sealed, uint8_t* out,
            std::span<const uint8_t> ad = {});

 private:
  struct ctx;
  std::unique_ptr<ctx> enc_, dec_;
};

// AES-128-CFB as a byte stream, one direction.
class CFBStream {
 public:
  CFBStream(const Key16& key, const Key16& iv, bool encrypt);
  ~CFBStream();
  CFBStream(const CFBStream&) = delete;
  CFBStream& operator=(const CFBStream&) = delete;
  void Apply(std::span<uint8_t> b);

 private:
  void* ctx_;
};

// SHAKE128 of a seed read two bytes at a time: the chunk length mask and the padding lengths. OpenSSL 3.0
// squeezes an XOF only once, and a body reads its mask stream for as long as it lives: the sponge is kept here
// (Keccak-f[1600]; checked against OpenSSL's one-shot output).
class ShakeStream {
 public:
  explicit ShakeStream(std::span<const uint8_t> seed);
  uint16_t Next();
  // The next n bytes of the stream.
  void Read(std::span<uint8_t> out);

 private:
  void permute();
  static constexpr size_t kRate = 168;
  std::array<uint64_t, 25> a_{};
  size_t at_ = kRate;  // bytes of the current block already read
};

// Whole seconds since the epoch.
inline int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace korvel::vmess::engine
