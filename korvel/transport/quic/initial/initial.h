// QUIC Initial packet protection (RFC 9000 §16 varints, RFC 9001 §5): the keys anyone can derive from the
// destination connection ID, header protection and AES-128-GCM payload protection. Shared by the sniffer and
// the QUIC transport; nothing here knows about frames or connections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvel::quic {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

// The initial salt of a version; none for a version without Initial keys here.
std::optional<std::span<const uint8_t>> InitialSalt(uint32_t version);

// A variable-length integer at b[off]; advances off. None when b ends inside it.
std::optional<uint64_t> ReadVarint(std::span<const uint8_t> b, size_t& off);
// The shortest encoding of v (v below 2^62).
void AppendVarint(std::vector<uint8_t>& out, uint64_t v);
size_t VarintLen(uint64_t v);

inline constexpr size_t kKeyLen = 16, kIVLen = 12, kTagLen = 16, kSampleLen = 16;

struct InitialKeys {
  std::array<uint8_t, kKeyLen> hp{};
  std::array<uint8_t, kKeyLen> key{};
  std::array<uint8_t, kIVLen> iv{};
};

// The client's (or the server's) Initial keys for a connection ID under a version's salt.
InitialKeys DeriveInitialKeys(std::span<const uint8_t> salt, std::span<const uint8_t> dcid, bool client);

// The AES header-protection mask of a 16-byte sample.
std::array<uint8_t, 16> HeaderMask(const std::array<uint8_t, kKeyLen>& hp, std::span<const uint8_t, kSampleLen> sample);

// The IV with the packet number XORed into its last bytes.
std::array<uint8_t, kIVLen> PacketNonce(const std::array<uint8_t, kIVLen>& iv, uint64_t pn);

// AES-128-GCM over one payload: sealed is the ciphertext with its 16-byte tag. Open writes sealed.size() - 16
// bytes to out (which must hold them) and fails on a bad tag; Seal writes plain.size() + 16 bytes.
bool OpenPayload(const std::array<uint8_t, kKeyLen>& key, const std::array<uint8_t, kIVLen>& nonce,
                 std::span<const uint8_t> aad, std::span<const uint8_t> sealed, uint8_t* out);
void SealPayload(const std::array<uint8_t, kKeyLen>& key, const std::array<uint8_t, kIVLen>& nonce,
                 std::span<const uint8_t> aad, std::span<const uint8_t> plain, uint8_t* out);

}  // namespace korvel::quic
