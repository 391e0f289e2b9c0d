// The connect-ip wire pieces that need no connection, kept coroutine-free so that they can be fuzzed: the
// checks and the TTL or hop-limit step of proxied packets, the ICMP that hands an over-long packet back, the
// route advertisement capsule (RFC 9484 §4.7.3), the upstream DATAGRAM capsule of the HTTP/2 carrier, the
// template check (RFC 6570) and the authority of a connect-ip URL.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::masque {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// RFC 9484 capsule types.
constexpr uint64_t CapsuleAddressAssign = 0x01;
constexpr uint64_t CapsuleAddressRequest = 0x02;
constexpr uint64_t CapsuleRouteAdvertisement = 0x03;
// The largest DATAGRAM capsule taken downstream; a longer one ends the tunnel.
constexpr uint64_t kMaxDatagramCapsule = 65535;

// A packet from the proxy, before it goes to the local stack.
Error handleIncomingProxiedPacket(View packet);
// A packet for the proxy: TTL or hop limit decremented in place (with the IPv4 header checksum). An empty packet
// passes unchanged.
Error composeDatagram(std::span<uint8_t> packet);
// The RFC 791 checksum of an IPv4 header whose checksum field reads as zero.
uint16_t ipv4HeaderChecksum(View header);

// ICMP "fragmentation needed" (IPv4) or "packet too big" (ICMPv6) for packet, from its destination to its source,
// carrying as much of it as fits; empty when packet is no IP packet that may be answered.
Bytes icmpTooBig(View packet, uint32_t mtu);

// One range of a route advertisement: IP version 4 or 6, first and last address, IP protocol (0: all).
struct IPRange {
  IP start, end;
  uint8_t protocol = 0;
  friend bool operator==(const IPRange&, const IPRange&) = default;
};
// The capsule's value: ranges in order, each version 4 before 6 and non-overlapping by RFC 9484 §4.7.3.
Bytes encodeRouteAdvertisement(const std::vector<IPRange>& ranges);
// The ranges of a capsule value; refuses a truncated range, an unknown version, a start after its end, and
// ranges out of order.
Result<std::vector<IPRange>> parseRouteAdvertisement(View value);
// Everything, for every protocol: the ranges a client advertises.
std::vector<IPRange> allRoutes();

// The HTTP/2 upstream capsule: type 0, the payload's length in its shortest varint, the payload.
Bytes composeDatagramCapsule(View payload);

// An RFC 6570 template's expressions ("{...}"); a lone brace is not a template (it fails the URL's parse).
// Fails "connect-ip: IP flow forwarding not supported" when there is any.
Error checkTemplate(std::string_view uriTemplate);

// A URL's authority from its host (without brackets) and port as written: ":443" added when there is no port
// and the host is not empty; an IPv6 literal in brackets.
std::string authorityFromURL(std::string_view host, std::string_view port);

}  // namespace korvel::masque
