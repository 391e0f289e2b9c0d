// IP packets as the TUN device carries them: parsing the headers the stacks act on (IPv4 or IPv6 with TCP, UDP
// or ICMP echo), rewriting addresses and ports with fresh checksums, and building UDP and echo packets.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "korvel/common/base/addr.h"

namespace korvel::listener::sing_tun {

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline constexpr uint8_t kTCPFin = 0x01;
inline constexpr uint8_t kTCPSyn = 0x02;
inline constexpr uint8_t kTCPRst = 0x04;
inline constexpr uint8_t kTCPAck = 0x10;

// Offsets into the packet it was parsed from; valid while that packet is unchanged in length.
struct Parsed {
  bool v6 = false;
  uint8_t proto = 0;
  IP src;
  IP dst;
  size_t l4 = 0;       // start of the transport header
  size_t payload = 0;  // start of the transport payload
  uint16_t srcPort = 0;  // TCP and UDP
  uint16_t dstPort = 0;
  uint8_t tcpFlags = 0;
  uint8_t icmpType = 0;  // ICMP and ICMPv6
  uint8_t icmpCode = 0;
  uint16_t icmpId = 0;  // echo request and reply
  uint16_t icmpSeq = 0;
};

// Only first fragments-free packets with a complete transport header parse; anything else is none.
std::optional<Parsed> Parse(std::span<const uint8_t> pkt);

bool IsEchoRequest(const Parsed& p);

// Sets source and destination (same family as the packet) and the ports of TCP or UDP, then recomputes the IP and
// transport checksums. Returns false for a packet that does not parse.
bool Rewrite(std::span<uint8_t> pkt, const AddrPort& src, const AddrPort& dst);

// Turns an echo request into its reply in place: addresses swapped, type changed, checksums recomputed.
bool MakeEchoReply(std::span<uint8_t> pkt);

// A UDP datagram from src to dst (both of one family) carrying payload.
std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload);

// An ICMP (or ICMPv6) message from src to dst; icmp is the ICMP header and data, checksum recomputed.
std::vector<uint8_t> BuildICMP(const IP& src, const IP& dst, std::span<const uint8_t> icmp);

// Recomputes the transport checksum (and the IPv4 header checksum) of a parsed packet.
void FixChecksums(std::span<uint8_t> pkt, const Parsed& p);

}  // namespace korvel::listener::sing_tun
