// What both ends of a TrustTunnel share without I/O: the CONNECT request forms, the credential header, the
// 16-byte address form and the headers of the UDP and ICMP frames carried in the tunnel bodies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::trusttunnel {

inline constexpr std::string_view UDPMagicAddress = "_udp2";
inline constexpr std::string_view ICMPMagicAddress = "_icmp";
inline constexpr std::string_view HealthCheckMagicAddress = "_check";

inline constexpr std::string_view ClientVersion = "1.10.0";
// The application name every client frame carries.
inline constexpr std::string_view AppName = "korvel";

// "windows korvel/1.10.0", "windows _udp2", "windows _icmp", "windows".
std::string TCPUserAgent();
inline constexpr std::string_view UDPUserAgent = "windows _udp2";
inline constexpr std::string_view ICMPUserAgent = "windows _icmp";
inline constexpr std::string_view HealthUserAgent = "windows";

// "Basic " and the padded standard base64 of "user:password".
std::string BasicAuthValue(std::string_view user, std::string_view password);

struct BasicAuth {
  std::string User;
  std::string Password;
};
// The scheme word in any letter case; no ":" in the decoded text, bad base64 or a short value fail.
std::optional<BasicAuth> parseBasicAuth(std::string_view header);

// Equal bytes, compared in time that does not depend on where they differ.
bool PasswordEqual(std::string_view a, std::string_view b);

// IPv6 as its 16 bytes, IPv4 behind 12 zero bytes (not the IPv4-mapped form).
std::array<uint8_t, 16> buildPaddingIP(const IP& ip);
// 12 zero bytes and anything but 00 00 00 01 give IPv4; everything else is IPv6 (so ::1 stays IPv6).
IP parse16BytesIP(std::span<const uint8_t, 16> b);

const Error& ErrOnlySupportIP();  // "only support IP"
// "invalid udp length: <length>"
Error ErrInvalidUDPLength(uint32_t length);

// UDP frames. Client to server: length (4), source (16 + 2, zero), destination (16 + 2), name length (1), name,
// payload; the length counts what follows it. Server to client: length, source (16 + 2), destination (zero),
// payload.
inline constexpr size_t ServerFrameHeader = 40;
inline constexpr size_t ClientFrameHeaderBase = 41;  // without the name
inline size_t ClientFrameHeader(size_t nameLen) { return ClientFrameHeaderBase + nameLen; }

// Writes the client header for a payload of n bytes into out (ClientFrameHeader(name.size()) bytes); the
// destination must be an IP ("only support IP") and the name at most 255 bytes.
Error putClientFrameHeader(std::span<uint8_t> out, const HostPort& destination, std::string_view name, size_t n);
// Writes the 40-byte server header; the source must be an IP.
Error putServerFrameHeader(std::span<uint8_t, ServerFrameHeader> out, const HostPort& source, size_t n);

struct FrameHead {
  HostPort Addr;          // the server frame's source, the client frame's destination
  size_t PayloadLen = 0;  // what follows the header (and, for a client frame, the name)
  size_t NameLen = 0;     // client frames only
};
// A server header: length below 36 is ErrInvalidUDPLength.
Result<FrameHead> parseServerFrameHeader(std::span<const uint8_t, ServerFrameHeader> b);
// A client header: length minus the name length below 37 is ErrInvalidUDPLength.
Result<FrameHead> parseClientFrameHeader(std::span<const uint8_t, ClientFrameHeaderBase> b);

// ICMP echo framing.
inline constexpr size_t IcmpRequestSize = 23;
inline constexpr size_t IcmpReplySize = 22;
struct IcmpRequest {
  uint16_t Identifier = 0;
  IP Destination;
  uint16_t Sequence = 0;
  uint8_t TTL = 0;
  uint16_t DataSize = 0;
};
struct IcmpReply {
  uint16_t Identifier = 0;
  IP Source;
  uint8_t Type = 0;
  uint8_t Code = 0;
  uint16_t Sequence = 0;
};
std::array<uint8_t, IcmpRequestSize> encodeIcmpRequest(const IcmpRequest& r);
IcmpRequest decodeIcmpRequest(std::span<const uint8_t, IcmpRequestSize> b);
std::array<uint8_t, IcmpReplySize> encodeIcmpReply(const IcmpReply& r);
IcmpReply decodeIcmpReply(std::span<const uint8_t, IcmpReplySize> b);

}  // namespace korvel::trusttunnel
