/*
 * Reads, edits and builds raw IPv4 and IPv6 packets that carry TCP, UDP or ICMP. Parse checks the
 * lengths and records offsets, and the functions that edit a packet in place start from it and
 * rely on those offsets. Built packets skip Parse and fill the same record by hand. FixChecksums
 * comes last, as it needs the length fields written and the record's addresses equal to those in
 * the packet.
 */
#include "korvel/listener/sing_tun/packet.h"

#include <cstring>

namespace korvel::listener::sing_tun {

namespace {

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void wr16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds big-endian words to s without folding; a full 65535-byte packet reaches about 2^31, which
// 32 bits can hold. An odd last byte counts as the high half of a word, so only the final chunk of
// a chained sum may have an odd length.
uint32_t sumBytes(const uint8_t* p, size_t n, uint32_t s = 0) {
  for (; n >= 2; p += 2, n -= 2) s += rd16(p);
  if (n) s += static_cast<uint32_t>(p[0]) << 8;
  return s;
}

// Carries above 16 bits are added back before the complement: 0x2ddf0 becomes 0xddf0 + 2 = 0xddf2,
// and the result is 0x220d.
uint16_t fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

size_t checksumOffset(uint8_t proto) {
  switch (proto) {
    case kProtoTCP:
      return 16;
    case kProtoUDP:
      return 6;
    default:
      return 2;
  }
}

}  // namespace

// Gives nothing for a packet that fails a length check or is an IPv4 fragment: 0x2000 (more
// fragments) or a non-zero offset hits the mask, while 0x4000 (don't fragment) passes. Checksums
// are not verified.
std::optional<Parsed> Parse(std::span<const uint8_t> pkt) {
  Parsed p;
  if (pkt.empty()) return std::nullopt;
  const uint8_t ver = pkt[0] >> 4;
  size_t total = 0;
  if (ver == 4) {
    if (pkt.size() < 20) return std::nullopt;
    const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    total = rd16(&pkt[2]);
    if (ihl < 20 || total < ihl || total > pkt.size()) return std::nullopt;
    // Fragments carry no transport header of their own (or only part of one): not ours to handle.
    if ((rd16(&pkt[6]) & 0x3fff) != 0) return std::nullopt;
    p.proto = pkt[9];
    p.src = IP::FromBytes(&pkt[12], 4);
    p.dst = IP::FromBytes(&pkt[16], 4);
    p.l4 = ihl;
  } else if (ver == 6) {
    if (pkt.size() < 40) return std::nullopt;
    total = 40 + static_cast<size_t>(rd16(&pkt[4]));
    if (total > pkt.size()) return std::nullopt;
    p.v6 = true;
    p.proto = pkt[6];  // extension headers are not followed
    p.src = IP::FromBytes(&pkt[8], 16);
    p.dst = IP::FromBytes(&pkt[24], 16);
    p.l4 = 40;
  } else {
    return std::nullopt;
  }
  const size_t l4len = total - p.l4;
  const uint8_t* t = pkt.data() + p.l4;
  switch (p.proto) {
    case kProtoTCP: {
      if (l4len < 20) return std::nullopt;
      const size_t off = static_cast<size_t>(t[12] >> 4) * 4;
      if (off < 20 || off > l4len) return std::nullopt;
      p.srcPort = rd16(t);
      p.dstPort = rd16(t + 2);
      p.tcpFlags = t[13];
      p.payload = p.l4 + off;
      break;
    }
    case kProtoUDP:
      if (l4len < 8 || rd16(t + 4) < 8 || rd16(t + 4) > l4len) return std::nullopt;
      p.srcPort = rd16(t);
      p.dstPort = rd16(t + 2);
      p.payload = p.l4 + 8;
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      // Rejects a protocol in the wrong family: ICMP inside IPv6 makes both sides true, and ICMPv6
      // inside IPv4 makes both false.
      if ((p.proto == kProtoICMP) == p.v6) return std::nullopt;
      if (l4len < 8) return std::nullopt;
      p.icmpType = t[0];
      p.icmpCode = t[1];
      p.icmpId = rd16(t + 4);
      p.icmpSeq = rd16(t + 6);
      p.payload = p.l4 + 8;
      break;
    default:
      return std::nullopt;
  }
  return p;
}

bool IsEchoRequest(const Parsed& p) {
  return p.icmpCode == 0 && ((p.proto == kProtoICMP && p.icmpType == 8) || (p.proto == kProtoICMPv6 && p.icmpType == 128));
}

void FixChecksums(std::span<uint8_t> pkt, const Parsed& p) {
  size_t total;
  if (!p.v6) {
    const size_t ihl = p.l4;
    total = rd16(&pkt[2]);
    wr16(&pkt[10], 0);
    wr16(&pkt[10], fold(sumBytes(pkt.data(), ihl)));
  } else {
    total = 40 + static_cast<size_t>(rd16(&pkt[4]));
  }
  // UDP is summed over its own length field, which Parse allows to be shorter than the IP payload.
  const size_t l4len = p.proto == kProtoUDP ? rd16(&pkt[p.l4 + 4]) : total - p.l4;
  uint8_t* t = pkt.data() + p.l4;
  const size_t ck = checksumOffset(p.proto);
  wr16(t + ck, 0);
  uint32_t s = 0;
  if (p.proto != kProtoICMP) {  // ICMPv4 alone has no pseudo header
    s = sumBytes(p.src.data(), p.src.size(), s);
    s = sumBytes(p.dst.data(), p.dst.size(), s);
    s += p.proto;
    s += static_cast<uint32_t>(l4len & 0xffff) + static_cast<uint32_t>(l4len >> 16);
  }
  s = sumBytes(t, l4len, s);
  uint16_t c = fold(s);
  // In UDP a zero checksum means that none was computed; 0xffff is the same value in one's
  // complement arithmetic.
  if (c == 0 && p.proto == kProtoUDP) c = 0xffff;
  wr16(t + ck, c);
}

// Checks both addresses before the first write, so a false result leaves the packet as it was. The
// ports are used for TCP and UDP only.
bool Rewrite(std::span<uint8_t> pkt, const AddrPort& src, const AddrPort& dst) {
  auto p = Parse(pkt);
  if (!p) return false;
  // An IPv6 packet keeps IPv4 addresses in their mapped form (a client may use those); an IPv4 one takes only
  // IPv4 addresses.
  IP s = src.Addr(), d = dst.Addr();
  if (!p->v6) {
    s = s.Unmap();
    d = d.Unmap();
    if (!s.Is4() || !d.Is4()) return false;
    std::memcpy(&pkt[12], s.data(), 4);
    std::memcpy(&pkt[16], d.data(), 4);
  } else {
    if (!s.IsValid() || !d.IsValid()) return false;
    s = IP::FromBytes(s.As16().data(), 16);
    d = IP::FromBytes(d.As16().data(), 16);
    std::memcpy(&pkt[8], s.data(), 16);
    std::memcpy(&pkt[24], d.data(), 16);
  }
  if (p->proto == kProtoTCP || p->proto == kProtoUDP) {
    wr16(&pkt[p->l4], src.Port());
    wr16(&pkt[p->l4 + 2], dst.Port());
  }
  p->src = s;
  p->dst = d;
  FixChecksums(pkt, *p);
  return true;
}

// Turns the request round in place: the type goes from 8 to 0, or from 128 to 129, and the
// addresses swap, while identifier, sequence and data stay so that the sender can match the reply.
bool MakeEchoReply(std::span<uint8_t> pkt) {
  auto p = Parse(pkt);
  if (!p || !IsEchoRequest(*p)) return false;
  pkt[p->l4] = p->v6 ? 129 : 0;
  if (!p->v6) {
    uint8_t tmp[4];
    std::memcpy(tmp, &pkt[12], 4);
    std::memcpy(&pkt[12], &pkt[16], 4);
    std::memcpy(&pkt[16], tmp, 4);
    pkt[8] = 64;
  } else {
    uint8_t tmp[16];
    std::memcpy(tmp, &pkt[8], 16);
    std::memcpy(&pkt[8], &pkt[24], 16);
    std::memcpy(&pkt[24], tmp, 16);
    pkt[7] = 64;
  }
  std::swap(p->src, p->dst);
  FixChecksums(pkt, *p);
  return true;
}

namespace {

// Picks the family from src alone, so dst must already be in the same one, which oneFamily
// ensures. The IPv4 header checksum stays zero until FixChecksums fills it.
std::vector<uint8_t> ipHeader(const IP& src, const IP& dst, uint8_t proto, size_t l4len) {
  std::vector<uint8_t> out;
  if (src.Is4()) {
    out.assign(20, 0);
    out[0] = 0x45;
    wr16(&out[2], static_cast<uint16_t>(20 + l4len));
    wr16(&out[6], 0x4000);  // don't fragment
    out[8] = 64;
    out[9] = proto;
    std::memcpy(&out[12], src.data(), 4);
    std::memcpy(&out[16], dst.data(), 4);
  } else {
    out.assign(40, 0);
    out[0] = 0x60;
    // IPv6 leaves its own header out of the length: for a 20-byte UDP datagram this field holds
    // 20, where the IPv4 one holds 40.
    wr16(&out[4], static_cast<uint16_t>(l4len));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(&out[8], src.data(), 16);
    std::memcpy(&out[24], dst.data(), 16);
  }
  return out;
}

// Both addresses in one family: IPv4 when both are (or map) IPv4, else both in their IPv6 form.
std::pair<IP, IP> oneFamily(const IP& a, const IP& b) {
  const IP ua = a.Unmap(), ub = b.Unmap();
  if (ua.Is4() && ub.Is4()) return {ua, ub};
  return {IP::FromBytes(a.As16().data(), 16), IP::FromBytes(b.As16().data(), 16)};
}

}  // namespace

std::vector<uint8_t> BuildUDP(const AddrPort& src, const AddrPort& dst, std::span<const uint8_t> payload) {
  const auto [s, d] = oneFamily(src.Addr(), dst.Addr());
  auto out = ipHeader(s, d, kProtoUDP, 8 + payload.size());
  const size_t l4 = out.size();
  out.resize(l4 + 8 + payload.size());
  wr16(&out[l4], src.Port());
  wr16(&out[l4 + 2], dst.Port());
  // Must be set before FixChecksums, which reads the UDP length back from here.
  wr16(&out[l4 + 4], static_cast<uint16_t>(8 + payload.size()));
  if (!payload.empty()) std::memcpy(&out[l4 + 8], payload.data(), payload.size());
  Parsed p{.v6 = s.Is6(), .proto = kProtoUDP, .src = s, .dst = d, .l4 = l4};
  FixChecksums(out, p);
  return out;
}

std::vector<uint8_t> BuildICMP(const IP& src, const IP& dst, std::span<const uint8_t> icmp) {
  const auto [s, d] = oneFamily(src, dst);
  // The protocol follows the joined family, so a message between two IPv4-mapped addresses goes
  // out as ICMPv4 and must have that layout.
  const uint8_t proto = s.Is6() ? kProtoICMPv6 : kProtoICMP;
  auto out = ipHeader(s, d, proto, icmp.size());
  const size_t l4 = out.size();
  out.insert(out.end(), icmp.begin(), icmp.end());
  if (icmp.size() >= 4) {
    Parsed p{.v6 = s.Is6(), .proto = proto, .src = s, .dst = d, .l4 = l4};
    FixChecksums(out, p);
  }
  return out;
}

}  // namespace korvel::listener::sing_tun
