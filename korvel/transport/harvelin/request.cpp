/*
 * Turns requests and UDP packets into bytes, and packet bytes back into an address and a payload.
 * EncodeRequest validates first, then writes version, command and key, and adds an address just
 * for the TCP command. Two address encodings live side by side with different type bytes: the
 * SOCKS form serves the request and the UDP-over-stream header, the packet form serves
 * appendPacket and DecodePacket. The encoders append to the caller's buffer and keep no state, so
 * the order of calls is the order of bytes on the wire.
 */
#include "korvel/transport/harvelin/request.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "korvel/common/base/format.h"
#include "korvel/constant/special_fqdn.h"

namespace korvel::harvelin {
namespace {

// High byte first: port 443 (0x01BB) goes out as 0x01, 0xBB. appendPacket uses it for the payload
// length too.
void appendPort(uint16_t port, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(port >> 8));
  out.push_back(static_cast<uint8_t>(port));
}

// Gives "Example.COM." and "example.com" the same form for the special-name lookup. The result is
// used for that check alone; the request carries the name as the caller wrote it.
std::string normalisedName(std::string_view n) {
  std::string s(n);
  if (!s.empty() && s.back() == '.') s.pop_back();
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Allocated once and never deleted, so the reference stays valid even while static objects are
// being destroyed.
const Error& ErrInvalidUDPDestination() {
  static const Error* e = new Error("naive: invalid UDP destination");
  return *e;
}

Error validateRequest(const Request& r) {
  const HostPort& d = r.Destination;
  switch (r.Command) {
    case CommandTCP:
      // The limit of 255 bytes comes from the one-byte name length that appendSocksAddr writes.
      if ((!d.IsIP() && d.Fqdn().empty()) || d.Port() == 0 || d.Fqdn().size() >= 256)
        return Error("naive: invalid direct TCP destination");
      if (!d.IsIP() && constant::IsSpecialFqdn(normalisedName(d.Fqdn())))
        return Error("naive: reserved direct TCP destination");
      return {};
    case CommandUOT:
      if (d.IsIP() || !d.Fqdn().empty() || d.Port() != 0)
        return Error("naive: direct UoT request must not contain a TCP destination");
      return {};
    default:
      return Errorf("naive: unsupported direct command %d", static_cast<int>(r.Command));
  }
}

void appendSocksAddr(const HostPort& a, std::vector<uint8_t>& out) {
  if (a.IsIP() && a.Addr().Unmap().Is4()) {
    out.push_back(0x01);
    auto b = a.Addr().Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (a.IsIP()) {
    out.push_back(0x04);
    auto b = a.Addr().As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x03);
    out.push_back(static_cast<uint8_t>(a.Fqdn().size()));
    out.insert(out.end(), a.Fqdn().begin(), a.Fqdn().end());
  }
  appendPort(a.Port(), out);
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& r) {
  if (auto e = validateRequest(r)) return Fail(e);
  std::vector<uint8_t> out;
  // An IPv6 request takes 1 + 1 + 32 + 1 + 16 + 2 = 53 bytes and a named one 38 plus the name, so
  // the buffer does not grow again in either case.
  out.reserve(54 + r.Destination.Fqdn().size());
  out.push_back(ProtocolVersion);
  out.push_back(r.Command);
  out.insert(out.end(), r.Key.begin(), r.Key.end());
  if (r.Command == CommandTCP) appendSocksAddr(r.Destination, out);
  return out;
}

void appendUOTHeader(const HostPort& initial, std::vector<uint8_t>& out) {
  out.push_back(0x00);
  appendSocksAddr(initial, out);
}

void appendPacket(const HostPort& addr, std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  if (addr.IsIP() && addr.Addr().Unmap().Is4()) {
    out.push_back(0x00);
    auto b = addr.Addr().Unmap().As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (addr.IsIP()) {
    out.push_back(0x01);
    auto b = addr.Addr().As16();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(0x02);
    out.push_back(static_cast<uint8_t>(addr.Fqdn().size()));
    out.insert(out.end(), addr.Fqdn().begin(), addr.Fqdn().end());
  }
  appendPort(addr.Port(), out);
  // The length field has 16 bits, so the payload must not exceed 65535 bytes.
  appendPort(static_cast<uint16_t>(payload.size()), out);
  out.insert(out.end(), payload.begin(), payload.end());
}

size_t packetAddrLen(uint8_t type, uint8_t nameLen) {
  switch (type) {
    case 0x00: return 4;
    case 0x01: return 16;
    case 0x02: return nameLen;
    default: return 0;
  }
}

Result<HostPort> parsePacketAddr(uint8_t type, std::span<const uint8_t> addr, uint16_t port) {
  switch (type) {
    case 0x00:
    case 0x01: {
      IP ip = IP::FromBytes(addr.data(), addr.size());
      // The parsed address family has to agree with the type byte, so a type 0x00 packet must
      // yield an IPv4 address.
      if (!ip.IsValid() || (type == 0x00) != ip.Is4()) return Fail("naive: invalid UDP packet address");
      return HostPort(ip.Unmap(), port);
    }
    case 0x02: {
      std::string name(addr.begin(), addr.end());
      if (name.empty()) return Fail("naive: invalid UDP packet address");
      return HostPort(std::move(name), port);
    }
    default:
      return Fail(Errorf("naive: unknown UDP address type %d", static_cast<int>(type)));
  }
}

Result<DecodedPacket> DecodePacket(std::span<const uint8_t> in) {
  if (in.empty()) return Fail(ErrEOF());
  uint8_t type = in[0];
  size_t off = 1;
  uint8_t nameLen = 0;
  if (type == 0x02) {
    if (in.size() < 2) return Fail(ErrUnexpectedEOF());
    nameLen = in[1];
    off = 2;
  }
  size_t alen = packetAddrLen(type, nameLen);
  // A length of 0 is ambiguous: an unknown type gives it, but so does an empty name. The empty
  // name passes here and is refused by parsePacketAddr.
  if (alen == 0 && type != 0x02) return Fail(Errorf("naive: unknown UDP address type %d", static_cast<int>(type)));
  // The extra 4 bytes are the port and the payload length. Testing for them here keeps the
  // indexing below within the input.
  if (in.size() < off + alen + 4) return Fail(ErrUnexpectedEOF());
  auto addrBytes = in.subspan(off, alen);
  off += alen;
  uint16_t port = static_cast<uint16_t>(in[off] << 8 | in[off + 1]);
  size_t n = static_cast<size_t>(in[off + 2]) << 8 | in[off + 3];
  off += 4;
  auto addr = parsePacketAddr(type, addrBytes, port);
  if (!addr) return Fail(addr.error());
  // Checked after the address, so a bad address is reported even when the payload has not fully
  // arrived. An IPv4 packet with 5 payload bytes needs 1 + 4 + 4 + 5 = 14 bytes.
  if (in.size() < off + n) return Fail(ErrUnexpectedEOF());
  // The payload is a view into in, which must outlive it. The last value is the offset at which a
  // following packet would start.
  return DecodedPacket{*addr, in.subspan(off, n), off + n};
}

bool isDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    // A dot must close a label that is not empty, so "a..b" fails at the second dot. One final dot
    // was removed above, so "a.b." passes while "a.." still ends in an empty label and fails.
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

}  // namespace korvel::harvelin
