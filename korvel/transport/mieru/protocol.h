// The mieru wire: per-user keys from the password and a 120-second time slot, XChaCha20-Poly1305 sealing with a
// running nonce that carries a user hint, the 32-byte segment metadata, and the traffic pattern's text form.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::mieru {

inline constexpr size_t KeySize = 32;
inline constexpr size_t NonceSize = 24;
inline constexpr size_t TagSize = 16;
inline constexpr size_t MetadataSize = 32;
inline constexpr size_t SealedMetadataSize = MetadataSize + TagSize;
inline constexpr size_t MaxTCPPayload = 32768;
inline constexpr size_t MaxSessionPayload = 1024;
inline constexpr size_t DefaultMTU = 1400;
// Nonce, sealed metadata and the payload's tag, plus a margin of one more tag.
inline constexpr size_t UDPOverhead = NonceSize + MetadataSize + TagSize + TagSize;
inline constexpr int64_t SlotSeconds = 120;

using Key = std::array<uint8_t, KeySize>;
using Nonce = std::array<uint8_t, NonceSize>;

// SHA-256(password || 0 || username).
std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username);
// unix seconds rounded to the nearest slot (half-way up).
int64_t RoundToSlot(int64_t unixSeconds);
// PBKDF2-HMAC-SHA256 of the hashed password over SHA-256 of the slot time (u64 BE), 64 rounds.
Key DeriveKey(std::span<const uint8_t, 32> hashedPassword, int64_t slotUnixSeconds);
// The keys of the slots before, at and after now's slot; the middle one is the sending key.
std::array<Key, 3> KeysAround(std::span<const uint8_t, 32> hashedPassword, std::chrono::system_clock::time_point now);
// SHA-256(username || nonce[0..16])[0..4], written over nonce[20..24].
void ApplyUserHint(Nonce& n, std::string_view username);
bool CheckUserHint(const Nonce& n, std::string_view username);
// The 24 bytes as one big-endian number, plus one.
void Increment(Nonce& n);

// plain sealed into out (plain.size() + TagSize bytes).
void Seal(const Key& k, const Nonce& n, std::span<const uint8_t> plain, uint8_t* out);
// sealed (with its tag) opened into out (sealed.size() - TagSize bytes); false when it does not authenticate.
bool Open(const Key& k, const Nonce& n, std::span<const uint8_t> sealed, uint8_t* out);

enum class Proto : uint8_t {
  CloseConnRequest = 0,
  CloseConnResponse = 1,
  OpenSessionRequest = 2,
  OpenSessionResponse = 3,
  CloseSessionRequest = 4,
  CloseSessionResponse = 5,
  DataClientToServer = 6,
  DataServerToClient = 7,
  AckClientToServer = 8,
  AckServerToClient = 9,
  DataClientToServerLowEntropy = 10,
  DataServerToClientLowEntropy = 11,
};
inline bool IsSessionProto(Proto p) { return static_cast<uint8_t>(p) <= 5; }
inline bool IsLowEntropyProto(Proto p) {
  return p == Proto::DataClientToServerLowEntropy || p == Proto::DataServerToClientLowEntropy;
}
inline bool IsDataProto(Proto p) {
  return p == Proto::DataClientToServer || p == Proto::DataServerToClient || IsLowEntropyProto(p);
}

// One segment's metadata; the session form uses Status, the data form UnAckSeq, Window, Fragment and PrefixLen,
// the low-entropy data form also the mode, the half-mask, the rotation and the payload's plain length.
struct Metadata {
  Proto Type = Proto::OpenSessionRequest;
  uint32_t Timestamp = 0;  // minutes since the epoch
  uint32_t SessionID = 0;
  uint32_t Seq = 0;
  uint8_t Status = 0;
  uint32_t UnAckSeq = 0;
  uint16_t Window = 0;
  uint8_t Fragment = 0;
  uint8_t PrefixLen = 0;
  uint16_t PayloadLen = 0;  // on the wire, tag excluded
  uint8_t SuffixLen = 0;
  uint8_t LowEntropyMode = 0;
  uint32_t HalfMask = 0;
  uint16_t ExtractedLen = 0;
  uint8_t MaskRotation = 0;
};
std::array<uint8_t, MetadataSize> EncodeMetadata(const Metadata& m);
// Refuses unknown types, a session payload over 1024 bytes, low-entropy fields that do not fit together and a
// timestamp more than a minute away from now.
Result<Metadata> DecodeMetadata(std::span<const uint8_t, MetadataSize> b, std::chrono::system_clock::time_point now);
uint32_t MinutesOf(std::chrono::system_clock::time_point t);

// Low-entropy payloads: mode 1..4 carries 4..7 bytes in each 8-byte chunk, deposited into the one-bits of a mask
// (the half-mask twice, rotated per chunk); every other bit is the sender's padding bit.
inline constexpr size_t MaxLowEntropyTCPPayload(int mode) { return mode == 1 ? 32764 : MaxTCPPayload; }
inline constexpr size_t LowEntropyChunk(int mode) { return static_cast<size_t>(3 + mode); }
// ceil(n / chunk) * 8.
size_t LowEntropyLen(int mode, size_t n);
// The most plain bytes whose low-entropy form fits in room bytes.
size_t LowEntropyFit(int mode, size_t room);
bool ValidMaskRotation(int r);
// A random half-mask with the mode's number of one-bits (16, 20, 24, 28).
uint32_t RandomHalfMask(int mode);
// src expanded into out (LowEntropyLen(mode, src.size()) bytes) and back; the fields are md's.
void LowEntropyEncode(const Metadata& md, bool padBit, std::span<const uint8_t> src, uint8_t* out);
void LowEntropyDecode(const Metadata& md, std::span<const uint8_t> enc, uint8_t* out);
// md made a low-entropy data segment of n plain bytes in mode, with rotation and a fresh half-mask.
void MakeLowEntropy(Metadata& md, int mode, int rotation, size_t n);
// The plain length of md's payload.
inline size_t PlainLen(const Metadata& md) { return IsLowEntropyProto(md.Type) ? md.ExtractedLen : md.PayloadLen; }
// The payload sealed under n and appended to out as md says (PayloadLen + TagSize bytes, none when empty).
void SealPayload(const Key& k, const Nonce& n, const Metadata& md, bool padBit, std::span<const uint8_t> plain,
                 std::vector<uint8_t>& out);
// The payload region (PayloadLen + TagSize bytes) opened into out (PlainLen bytes); false when it does not
// authenticate.
bool OpenPayload(const Key& k, const Nonce& n, const Metadata& md, std::span<const uint8_t> region, uint8_t* out);

// The traffic pattern (protobuf TrafficPattern); presence of every field is kept.
struct TrafficPattern {
  std::optional<int32_t> Seed;
  std::optional<bool> UnlockAll;
  struct FragmentPattern {
    std::optional<bool> Enable;
    std::optional<int32_t> MaxSleepMs;
  };
  std::optional<FragmentPattern> TCPFragment;
  struct NoncePattern {
    std::optional<int32_t> Type;  // 0 random, 1 printable, 2 printable subset, 3 fixed
    std::optional<bool> ApplyToAllUDPPacket;
    std::optional<int32_t> MinLen, MaxLen;
    std::vector<std::string> CustomHexStrings;
  };
  std::optional<NoncePattern> Nonce;
  struct PaddingPattern {
    std::optional<int32_t> MaxMiddlePaddingLen, MaxEndPaddingLen;
  };
  std::optional<PaddingPattern> Padding;
  struct LowEntropyPattern {
    std::optional<int32_t> Mode, MaskRotation;
  };
  std::optional<LowEntropyPattern> LowEntropy;
};
// Standard base64 of the protobuf message.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
std::string EncodeTrafficPattern(const TrafficPattern& p);
Error ValidateTrafficPattern(const TrafficPattern& p);

// What a sender does with a pattern: the unset fields filled in from the seed.
struct Shaping {
  bool Fragment = false;
  int MaxSleepMs = 0;
  int NonceType = 0;
  bool NonceAllUDP = false;
  int NonceMin = 0, NonceMax = 0;
  std::vector<std::vector<uint8_t>> FixedPrefixes;
  int MaxPrefix = 0, MaxSuffix = 0;
  int LowEntropyMode = 0, MaskRotation = 0;
};
Shaping ShapingOf(const std::optional<TrafficPattern>& p);
// A fresh nonce shaped by s (first says whether it is the first of its UDP underlay), hint applied.
Nonce NewNonce(const Shaping& s, std::string_view username, bool first);

// SOCKS5 request without method negotiation: 05 CMD 00 ATYP ADDR PORT.
inline constexpr uint8_t Socks5CmdConnect = 1;
inline constexpr uint8_t Socks5CmdUDPAssociate = 3;
// A datagram inside a UDP association's stream: 00 | len u16 | SOCKS5 UDP datagram | ff.
std::vector<uint8_t> FrameUDPDatagram(std::span<const uint8_t> socksDatagram);

}  // namespace korvel::mieru
