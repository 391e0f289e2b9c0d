// Packet protection (RFC 9001 §5): one direction's AEAD and header-protection keys of one key phase, derived from
// a TLS traffic secret or the Initial secrets, and sealing and opening whole packets in place.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "korvel/transport/quic/wire.h"

namespace korvel::quic {

class PacketKey {
 public:
  // Keys of a TLS 1.3 suite from a traffic secret ("quic key", "quic iv", "quic hp").
  static std::optional<PacketKey> FromSecret(uint16_t suite, std::string_view secret);
  // The Initial keys of one side for a destination connection ID.
  static PacketKey Initial(uint32_t version, const ConnectionID& dcid, bool client);
  // The next key phase's packet keys ("quic ku"); the header-protection key stays.
  PacketKey Next() const;

  // hdr..payload end: seals the payload after pnOffset + pnLen in place, writes the tag after it (the buffer holds
  // it) and masks the header. pkt is the packet from its first byte.
  void Seal(uint8_t* pkt, size_t pnOffset, size_t pnLen, size_t payloadLen, uint64_t pn) const;
  // The mask of a sample (5 bytes are used).
  std::array<uint8_t, 5> Mask(const uint8_t* sample) const;
  // Removes header protection from pkt[0, end): the first byte and the packet number in place; gives the
  // packet number's length. None when the packet is too short for a sample.
  std::optional<size_t> Unmask(uint8_t* pkt, size_t pnOffset, size_t end) const;
  // Opens the payload pkt[payloadOffset, end) in place under the header bytes before it; gives its plain length.
  std::optional<size_t> Open(uint8_t* pkt, size_t payloadOffset, size_t end, uint64_t pn) const;

  uint16_t Suite() const { return suite_; }
  const std::string& Secret() const { return secret_; }

  struct Impl;

 private:
  PacketKey() = default;
  uint16_t suite_ = 0;
  std::string secret_;  // for the next phase; empty for Initial keys
  std::shared_ptr<Impl> impl_;
};

inline constexpr size_t kAEADTagLen = 16;

// The Retry packet's integrity tag over the client's original destination connection ID (RFC 9001 §5.8).
std::array<uint8_t, 16> RetryIntegrityTag(const ConnectionID& odcid, View retryWithoutTag);

// A server's Retry to a client's Initial: to the client's source ID, from a new ID of ours, with the token.
Bytes BuildRetry(const ConnectionID& dcid, const ConnectionID& scid, const ConnectionID& odcid, View token);

}  // namespace korvel::quic
