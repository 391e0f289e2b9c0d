// BLAKE3: the plain hash, the keyed hash and key derivation, with output of any length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::blake3 {

class Hasher {
 public:
  Hasher();                                        // plain hash
  explicit Hasher(std::span<const uint8_t, 32> key);  // keyed hash
  // The key derivation hasher of a context; the key material goes in with Update.
  static Hasher DeriveKey(std::string_view context);

  void Update(std::span<const uint8_t> in);
  // Writes out.size() bytes of output; the hasher may go on taking input.
  void Finalize(std::span<uint8_t> out) const;

 private:
  Hasher(const uint32_t key[8], uint32_t flags);
  struct chunk {
    uint32_t cv[8];
    uint64_t counter = 0;
    uint8_t block[64] = {};
    size_t blockLen = 0;
    size_t blocksDone = 0;
    size_t Len() const { return blocksDone * 64 + blockLen; }
  };
  void resetChunk(uint64_t counter);
  void pushCV(const uint32_t cv[8], uint64_t totalChunks);

  uint32_t key_[8];
  uint32_t flags_;
  chunk chunk_;
  uint32_t stack_[54][8];
  size_t stackLen_ = 0;
};

std::vector<uint8_t> Sum(std::span<const uint8_t> in, size_t n = 32);
std::vector<uint8_t> DeriveKey(std::string_view context, std::span<const uint8_t> material, size_t n);

}  // namespace korvel::blake3
