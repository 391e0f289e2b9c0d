// The harvelin request (the first record after the handshake) and the UDP-over-stream packet format. Pure
// encoders and decoders; the I/O lives with the client.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::harvelin {

inline constexpr uint8_t ProtocolVersion = 0x02;
inline constexpr uint8_t CommandTCP = 1;
inline constexpr uint8_t CommandUOT = 2;
inline constexpr size_t MaxUDPPayload = 65535;

struct Request {
  uint8_t Command = 0;
  std::array<uint8_t, 32> Key{};  // SHA-256 of the password
  HostPort Destination;           // empty for CommandUOT
};

Error validateRequest(const Request& r);
// The bytes of the request; validation runs first.
Result<std::vector<uint8_t>> EncodeRequest(const Request& r);

// A destination in the SOCKS5 address form (0x01 v4, 0x03 name, 0x04 v6) and its port, appended to out.
void appendSocksAddr(const HostPort& a, std::vector<uint8_t>& out);

// The opening header of a UDP-over-stream association (connect flag off) with its initial destination.
void appendUOTHeader(const HostPort& initial, std::vector<uint8_t>& out);
// One packet: address (0x00 v4, 0x01 v6, 0x02 name), port, length, payload.
void appendPacket(const HostPort& addr, std::span<const uint8_t> payload, std::vector<uint8_t>& out);

// Bytes of the address part that follow the address type (for a name, after its length byte); 0 for an unknown
// type.
size_t packetAddrLen(uint8_t type, uint8_t nameLen);
// The address of a packet from its type and bytes (name without its length byte) and big-endian port.
Result<HostPort> parsePacketAddr(uint8_t type, std::span<const uint8_t> addr, uint16_t port);

struct DecodedPacket {
  HostPort Addr;
  std::span<const uint8_t> Payload;
  size_t Consumed = 0;
};
// One whole packet from the front of in; ErrUnexpectedEOF when in ends inside it.
Result<DecodedPacket> DecodePacket(std::span<const uint8_t> in);

// A name fit for the packet format: 1 to 255 bytes of dot-separated labels of letters, digits, '-' and '_'.
bool isDomainName(std::string_view name);

const Error& ErrInvalidUDPDestination();  // "naive: invalid UDP destination"

}  // namespace korvel::harvelin
