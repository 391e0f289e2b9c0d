/*
 * Checks and edits raw IP packets and encodes the capsules the tunnels exchange, with no I/O and
 * no shared state. An outbound packet goes through composeDatagram, which spends one hop in place;
 * if it then proves too large, icmpTooBig builds the answer to its sender. Inbound packets get a
 * header check alone. Route lists are written and parsed in one byte layout, and two string
 * helpers vet the URI template and build the authority.
 */
#include "korvel/transport/masque/packets.h"

#include <algorithm>
#include <array>

#include "korvel/common/base/format.h"
#include "korvel/transport/http3/frames.h"

namespace korvel::masque {

Error handleIncomingProxiedPacket(View packet) {
  if (packet.empty()) return Error("connect-ip: empty packet");
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return Error("connect-ip: malformed datagram: too short");
  } else if (version == 6) {
    if (packet.size() < 40) return Error("connect-ip: malformed datagram: too short");
  } else {
    return Errorf("connect-ip: unknown IP versions: %d", version);
  }
  return {};
}

// Bytes 10 and 11, the checksum field, count as zero, so a header can be summed with its old
// checksum in place.
uint16_t ipv4HeaderChecksum(View header) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < header.size(); i += 2) {
    if (i == 10) continue;
    sum += uint32_t(header[i]) << 8 | header[i + 1];
  }
  if (header.size() % 2) sum += uint32_t(header.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // The folding above loops because one round may carry again: 0x1ffff becomes 0x10000, then 1,
  // and the result is 0xfffe.
  return uint16_t(~sum);
}

Error composeDatagram(std::span<uint8_t> packet) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return Error("connect-ip: IPv4 packet too short");
    // A TTL of 1 would reach 0 at this hop, so it is refused; 64 leaves as 63. The checksum is
    // computed after the decrement because it covers the TTL.
    if (packet[8] < 2) return Errorf("connect-ip: datagram TTL too small: %d", int(packet[8]));
    --packet[8];
    // The header's own length, bounded by the packet: options count, the payload does not.
    size_t ihl = size_t(packet[0] & 0x0f) * 4;
    // A first byte of 0x4f claims 60 bytes; in a 40-byte packet that cannot be, and 20 is used.
    if (ihl < 20 || ihl > packet.size()) ihl = 20;
    const uint16_t c = ipv4HeaderChecksum(View(packet.data(), ihl));
    packet[10] = uint8_t(c >> 8), packet[11] = uint8_t(c);
    return {};
  }
  if (version == 6) {
    if (packet.size() < 40) return Error("connect-ip: IPv6 packet too short");
    if (packet[7] < 2) return Errorf("connect-ip: datagram Hop Limit too small: %d", int(packet[7]));
    --packet[7];
    return {};
  }
  return Errorf("connect-ip: unknown IP versions: %d", version);
}

namespace {

// Unlike ipv4HeaderChecksum this skips no field, so the checksum bytes must still be zero. sum
// brings in the IPv6 pseudo-header.
uint16_t inetSum(View data, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (data.size() % 2) sum += uint32_t(data.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)), put16(p + 2, uint16_t(v)); }

}  // namespace

Bytes icmpTooBig(View packet, uint32_t mtu) {
  if (packet.empty()) return {};
  const int version = packet[0] >> 4;
  if (version == 4) {
    if (packet.size() < 20) return {};
    // Never about an ICMP error, a fragment after the first, or to no one (RFC 1122 §3.2.2).
    const uint8_t proto = packet[9];
    // The offset is the low 13 bits: 0x40 0x00 has just the don't-fragment flag and gives 0.
    const bool laterFragment = ((packet[6] & 0x1f) << 8 | packet[7]) != 0;
    if (laterFragment || (packet[12] == 0 && packet[13] == 0 && packet[14] == 0 && packet[15] == 0)) return {};
    const size_t ihl = size_t(packet[0] & 0x0f) * 4;
    // Echo request (8) and reply (0) may be answered; other ICMP types are treated as errors and
    // get no reply.
    if (proto == 1 && ihl >= 20 && packet.size() > ihl && packet[ihl] != 8 && packet[ihl] != 0) return {};
    // The header and the first 8 bytes of its payload (RFC 792).
    const size_t quoted = std::min(packet.size(), std::max<size_t>(ihl, 20) + 8);
    Bytes out(20 + 8 + quoted);
    out[0] = 0x45;
    put16(&out[2], uint16_t(out.size()));
    out[8] = 64;
    out[9] = 1;
    std::copy(packet.begin() + 16, packet.begin() + 20, out.begin() + 12);  // from the destination
    std::copy(packet.begin() + 12, packet.begin() + 16, out.begin() + 16);  // to the source
    put16(&out[10], ipv4HeaderChecksum(View(out.data(), 20)));
    uint8_t* icmp = &out[20];
    icmp[0] = 3, icmp[1] = 4;  // destination unreachable: fragmentation needed (RFC 1191)
    put16(icmp + 6, uint16_t(std::min<uint32_t>(mtu, 0xffff)));
    std::copy(packet.begin(), packet.begin() + quoted, icmp + 8);
    // Summed last, since it covers the type, the MTU and the quoted bytes.
    put16(icmp + 2, inetSum(View(icmp, 8 + quoted)));
    return out;
  }
  if (version == 6) {
    if (packet.size() < 40) return {};
    const uint8_t next = packet[6];
    if (next == 58 && packet.size() > 40 && packet[40] < 128) return {};  // an ICMPv6 error itself
    // As much of the packet as keeps the message within the IPv6 minimum MTU (RFC 4443 §2.4).
    const size_t quoted = std::min<size_t>(packet.size(), 1280 - 40 - 8);
    Bytes out(40 + 8 + quoted);
    out[0] = 0x60;
    put16(&out[4], uint16_t(8 + quoted));
    out[6] = 58;
    out[7] = 64;
    std::copy(packet.begin() + 24, packet.begin() + 40, out.begin() + 8);
    std::copy(packet.begin() + 8, packet.begin() + 24, out.begin() + 24);
    uint8_t* icmp = &out[40];
    icmp[0] = 2;  // packet too big
    put32(icmp + 4, mtu);
    std::copy(packet.begin(), packet.begin() + quoted, icmp + 8);
    // The pseudo-header: both addresses, the upper-layer length and the next header.
    uint32_t sum = 0;
    for (size_t i = 8; i < 40; i += 2) sum += uint32_t(out[i]) << 8 | out[i + 1];
    sum += uint32_t(8 + quoted);
    sum += 58;
    put16(icmp + 2, inetSum(View(icmp, 8 + quoted), sum));
    return out;
  }
  return {};
}

// An IPv4 entry takes 1 + 4 + 4 + 1 = 10 bytes, an IPv6 one 34. Nothing is sorted here, so ranges
// must come in the order the parser demands.
Bytes encodeRouteAdvertisement(const std::vector<IPRange>& ranges) {
  Bytes out;
  for (const auto& r : ranges) {
    out.push_back(r.start.Is4() ? 4 : 6);
    out.insert(out.end(), r.start.data(), r.start.data() + r.start.size());
    out.insert(out.end(), r.end.data(), r.end.data() + r.end.size());
    out.push_back(r.protocol);
  }
  return out;
}

Result<std::vector<IPRange>> parseRouteAdvertisement(View value) {
  std::vector<IPRange> out;
  size_t off = 0;
  while (off < value.size()) {
    const uint8_t version = value[off++];
    size_t n = version == 4 ? 4 : version == 6 ? 16 : 0;
    if (n == 0) return Fail(Errorf("connect-ip: route advertisement with IP version %d", int(version)));
    // off is at most the size, so the subtraction cannot wrap; an IPv4 entry needs 9 more bytes
    // here.
    if (value.size() - off < 2 * n + 1) return Fail("connect-ip: truncated route advertisement");
    IPRange r;
    r.start = IP::FromBytes(value.data() + off, n);
    r.end = IP::FromBytes(value.data() + off + n, n);
    r.protocol = value[off + 2 * n];
    off += 2 * n + 1;
    if (r.end < r.start) return Fail("connect-ip: route advertisement range ends before it starts");
    if (!out.empty()) {
      const auto& p = out.back();
      const bool sameFamily = p.start.Is4() == r.start.Is4();
      if (!p.start.Is4() && r.start.Is4()) return Fail("connect-ip: route advertisement out of order");
      if (sameFamily && (r.protocol < p.protocol || (r.protocol == p.protocol && !(p.end < r.start))))
        return Fail("connect-ip: route advertisement out of order");
    }
    out.push_back(r);
  }
  return out;
}

std::vector<IPRange> allRoutes() {
  std::array<uint8_t, 16> zero{}, ones;
  ones.fill(0xff);
  return {IPRange{IP::V4(0, 0, 0, 0), IP::V4(255, 255, 255, 255), 0}, IPRange{IP::V6(zero), IP::V6(ones), 0}};
}

// A 100-byte payload becomes 00 40 64 and the payload, 103 bytes.
Bytes composeDatagramCapsule(View payload) {
  Bytes out;
  out.reserve(1 + 8 + payload.size());
  out.push_back(0);
  http3::AppendVarint(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Error checkTemplate(std::string_view t) {
  // A lone { passes; it takes a } somewhere after it to be refused.
  const auto open = t.find('{');
  if (open != std::string_view::npos && t.find('}', open) != std::string_view::npos)
    return Error("connect-ip: IP flow forwarding not supported");
  return {};
}

// example.com gives example.com:443, ::1 with port 8443 gives [::1]:8443, and an empty host
// without a port stays empty.
std::string authorityFromURL(std::string_view host, std::string_view port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if (port.empty() && !host.empty()) return h + ":443";
  if (port.empty()) return h;
  return h + ":" + std::string(port);
}

}  // namespace korvel::masque
