// The harvelin record: an 18-byte sealed length header and a sealed body holding the payload and random
// padding, each direction with its own keys and sequence; and the padding budget that adds padding in
// proportion to the traffic. Nothing here does I/O, so the codec is also what the fuzzers drive.
#pragma once

#include <cstdint>
#include <limits>
#include <span>

#include "korvel/transport/harvelin/secure/crypto.h"

namespace korvel::harvelin::secure {

inline constexpr size_t MaxPayload = 16382;
inline constexpr size_t MaxRecordPadding = 256;
inline constexpr size_t HeaderSize = 2 + AEAD::TagSize;                              // 18
inline constexpr size_t MinBodySize = 2 + AEAD::TagSize;                             // 18
inline constexpr size_t MaxBodySize = 2 + MaxPayload + MaxRecordPadding + AEAD::TagSize;  // 16656
inline constexpr size_t MaxRecordSize = HeaderSize + MaxBodySize;

const Error& ErrInvalidRecord();   // "naive: invalid record"
const Error& ErrInvalidPadding();  // "naive: invalid padding limits"

struct PaddingOptions {
  int64_t MaxPadding = 0;
  int64_t MaxPercent = 0;
  int64_t MaxTotal = 0;
  Error Validate() const;
};

// The keys and counter of one direction.
struct recordState {
  AEAD length;
  AEAD body;
  uint64_t sequence = 0;

  // Appends header and body of one record to out.
  Error seal(std::span<const uint8_t> payload, std::span<const uint8_t> ad, size_t padding, Bytes& out);
  // The body length of a received header; the sequence does not move.
  Result<size_t> openHeader(std::span<const uint8_t, HeaderSize> header, std::span<const uint8_t> ad) const;
  // Opens the body into plain (resized) and returns the payload inside it; the sequence moves on success only.
  Result<std::span<const uint8_t>> openBody(std::span<const uint8_t, HeaderSize> header,
                                            std::span<const uint8_t> body, std::span<const uint8_t> ad,
                                            Bytes& plain);
};

// Traffic padding of one write direction.
struct paddingBudget {
  PaddingOptions options;
  uint64_t payload = 0;
  uint64_t used = 0;
  // The padding of a record carrying n payload bytes.
  size_t next(size_t n);
};

// k0..k3 of one HKDF output: state A (k0, k1) and state B (k2, k3).
struct statePair {
  recordState A;
  recordState B;
};
// "anytls-native-v1", a zero byte and the label as HKDF info; 128 bytes cut into four keys.
statePair derive(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view label);

}  // namespace korvel::harvelin::secure
