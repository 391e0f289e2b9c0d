// The HTTP/3 wire pieces we handle beside nghttp3, coroutine-free so that they can be fuzzed: QUIC varints,
// the SETTINGS frame at the head of a control stream (read before nghttp3 sees it, and rewritten to carry
// settings nghttp3 does not know), RFC 9297 datagrams and capsules, and the type prefix of a claimed stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::http3 {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

constexpr uint64_t SettingQpackMaxTableCapacity = 0x01;
constexpr uint64_t SettingMaxFieldSectionSize = 0x06;
constexpr uint64_t SettingQpackBlockedStreams = 0x07;
constexpr uint64_t SettingEnableConnectProtocol = 0x08;
constexpr uint64_t SettingH3Datagram = 0x33;

constexpr uint64_t CapsuleDatagram = 0x00;

struct Setting {
  uint64_t id = 0, value = 0;
  friend bool operator==(const Setting&, const Setting&) = default;
};

// The value of id among settings, or none.
std::optional<uint64_t> Lookup(const std::vector<Setting>& settings, uint64_t id);

void AppendVarint(Bytes& out, uint64_t v);
// A varint at the start of data: its value and length; none when data ends inside it.
struct Varint {
  uint64_t value = 0;
  size_t len = 0;
};
std::optional<Varint> ReadVarint(View data);
// The length a varint takes from its first byte.
inline size_t VarintLen(uint8_t first) { return size_t(1) << (first >> 6); }

// The start of a control stream: its type (0x00) and the SETTINGS frame that must come first. done stays false
// while more bytes are needed; consumed then covers both.
struct ControlHead {
  bool done = false;
  size_t consumed = 0;
  std::vector<Setting> settings;
  Error err;  // not a control stream's start (wrong frame, bad lengths, a repeated id)
};
// maxFrame bounds the SETTINGS frame's length so that a peer cannot make us buffer without end.
ControlHead ReadControlHead(View data, size_t maxFrame = 4096);

// The control stream's head written again with extra settings: each replaces the one of its id, or is added.
// head must be a complete head (ReadControlHead done); the bytes after it are kept.
Result<Bytes> SpliceSettings(View head, const std::vector<Setting>& extra);

// RFC 9297: an HTTP datagram is the request stream's ID divided by 4, then the payload.
Bytes PackDatagram(uint64_t streamID, View payload);
struct Datagram {
  uint64_t streamID = 0;
  View payload;
};
Result<Datagram> ParseDatagram(View d);

// A capsule (type, length, value) in a tunnel's data.
void AppendCapsule(Bytes& out, uint64_t type, View value);
struct Capsule {
  uint64_t type = 0;
  View value;
};
// One capsule at the start of data; consumed 0 while it is incomplete. A value longer than maxValue fails.
struct CapsuleRead {
  size_t consumed = 0;
  Capsule capsule;
  Error err;
};
CapsuleRead ReadCapsule(View data, size_t maxValue = 65535);

}  // namespace korvel::http3
