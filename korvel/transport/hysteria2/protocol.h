// The Hysteria2 wire records: the TCP request and response at the head of a proxied stream, the UDP message of
// one QUIC datagram with its fragments, and the padding both carry.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::hysteria2 {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// The request ID takes the HTTP/3 frame-type position, so that the server's HTTP/3 layer can divert the stream.
inline constexpr uint64_t FrameTypeTCPRequest = 0x401;
inline constexpr int StatusAuthOK = 233;
inline constexpr uint64_t CloseErrorCodeOK = 0x100;
inline constexpr uint64_t CloseErrorCodeProtocolError = 0x101;
inline constexpr size_t MaxAddressLength = 2048;
inline constexpr size_t MaxMessageLength = 2048;
inline constexpr size_t MaxPaddingLength = 4096;
// The largest message a sender hands to fragmentation.
inline constexpr size_t MaxUDPSize = 4096;

std::mt19937_64& Rng();
// A decimal rate; none for anything else.
std::optional<uint64_t> ParseRate(std::string_view s);

// Alphanumeric padding of a length drawn from [min, max).
std::string RandomPadding(size_t min, size_t max);

void AppendVarint(Bytes& out, uint64_t v);

// The request without its ID when withID is false (the HTTP/3 layer has read it already).
Bytes TCPRequest(std::string_view addr, std::string_view padding, bool withID = true);
Bytes TCPResponse(bool ok, std::string_view msg, std::string_view padding);

// Coroutine-free parses over what arrived so far: none while more bytes are needed.
struct TCPRequestHead {
  std::string addr;
  size_t consumed = 0;
};
Result<std::optional<TCPRequestHead>> ParseTCPRequest(View data);  // after the ID
struct TCPResponseHead {
  bool ok = false;
  std::string msg;
  size_t consumed = 0;
};
Result<std::optional<TCPResponseHead>> ParseTCPResponse(View data);

// The stream forms: each reads exactly its record.
net::Task<Result<std::string>> ReadTCPRequest(net::Conn& c);
net::Task<Result<TCPResponseHead>> ReadTCPResponse(net::Conn& c);

struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::string Addr;
  Bytes Data;

  size_t HeaderSize() const;
  Bytes Pack() const;
  // None for a message the receiver drops: short, an address of 0 or over 2048 bytes, no payload.
  static std::optional<UDPMessage> Parse(View b);
};

// The message as fragments that each fit maxSize; none when a header alone does not fit or more than 255
// fragments would be needed. One message of count 1 when it fits whole.
std::vector<UDPMessage> FragUDPMessage(const UDPMessage& m, size_t maxSize);

// Joins one packet at a time per session: a fragment of another packet ID or count drops the partial one.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  uint16_t pktID_ = 0;
  uint8_t count_ = 0;
  size_t have_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
};

}  // namespace korvel::hysteria2
