/*
 * Turns the commands and addresses into bytes and back, and derives the authentication token.
 * Writers append to the caller's buffer, so a command is built from its head, its fixed fields and
 * its address in turn. Readers take the head first and hand it to the function for that type,
 * which rejects a foreign type before reading on; any short read is returned as an error. Address
 * keeps its bytes just as they go on the wire, so encoding and decoding copy them unchanged.
 */
#include "korvel/transport/tuic/v5/protocol.h"

#include <cstdio>
#include <cstring>

#include "korvel/transport/quic/quic.h"

namespace korvel::tuic::v5 {

namespace {

// High byte first: 1170 is written as 0x04 0x92.
void put16(Bytes& w, uint16_t v) {
  w.push_back(uint8_t(v >> 8));
  w.push_back(uint8_t(v));
}

}  // namespace

std::string CommandTypeName(CommandType t) {
  switch (t) {
    case AuthenticateType: return "Authenticate";
    case ConnectType: return "Connect";
    case PacketType: return "Packet";
    case DissociateType: return "Dissociate";
    case HeartbeatType: return "Heartbeat";
    case ResponseType: return "Response";
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "UnknowCommand: %#x", unsigned(t));
  return buf;
}

Error ErrCommandType(CommandType t) { return Error("error command type: " + CommandTypeName(t)); }

void CommandHead::WriteTo(Bytes& w) const {
  w.push_back(VER);
  w.push_back(TYPE);
}

void Address::WriteTo(Bytes& w) const { WriteAddressOf(w, *this, false); }

// For AtypNone the flag decides between one byte, 0xFF alone, and three, 0xFF with a port. It must
// match the flag given to ReadAddressOf, or the reader loses its place in the command.
void WriteAddressOf(Bytes& w, const Address& a, bool portAfterAnyType) {
  w.push_back(a.TYPE);
  if (a.TYPE == AtypNone && !portAfterAnyType) return;
  w.insert(w.end(), a.ADDR.begin(), a.ADDR.end());
  put16(w, a.PORT);
}

std::string Address::String() const {
  std::string port = std::to_string(PORT);
  if (TYPE == AtypDomainName) {
    // Skips the length byte; the empty check keeps the start iterator from passing the end.
    std::string name(ADDR.begin() + (ADDR.empty() ? 0 : 1), ADDR.end());
    // A colon in the name would blend with the port separator, hence the brackets.
    if (name.find(':') != std::string::npos) return "[" + name + "]:" + port;
    return name + ":" + port;
  }
  IP ip = IP::FromBytes(ADDR.data(), ADDR.size());
  if (!ip.IsValid()) return AddrPort(IP(), PORT).String();
  return HostPort(ip, PORT).String();
}

Bytes Address::SocksAddr() const {
  Bytes b;
  b.reserve(ADDR.size() + 3);
  b.push_back(TYPE == AtypDomainName ? 3 : TYPE == AtypIPv4 ? 1 : TYPE == AtypIPv6 ? 4 : 0);
  b.insert(b.end(), ADDR.begin(), ADDR.end());
  put16(b, PORT);
  return b;
}

HostPort Address::UDPAddr() const { return HostPort(IP::FromBytes(ADDR.data(), ADDR.size()), PORT); }

Result<Address> NewAddress(const constant::Metadata& m) {
  Address a;
  a.PORT = m.DstPort;
  // A host name takes precedence over DstIP, which leaves resolving it to the peer. "example.com"
  // is stored as 12 bytes, the length 11 and then the name.
  if (!m.Host.empty()) {
    if (m.Host.size() > 255) return Fail("tuic: host name longer than 255 bytes: " + m.Host.substr(0, 64) + "...");
    a.TYPE = AtypDomainName;
    a.ADDR.push_back(uint8_t(m.Host.size()));
    a.ADDR.insert(a.ADDR.end(), m.Host.begin(), m.Host.end());
  } else if (m.DstIP.Is4()) {
    a.TYPE = AtypIPv4;
    a.ADDR.assign(m.DstIP.data(), m.DstIP.data() + 4);
  } else if (m.DstIP.Is6()) {
    a.TYPE = AtypIPv6;
    a.ADDR.assign(m.DstIP.data(), m.DstIP.data() + 16);
  } else {
    // With neither host nor address the result is an empty domain: a single length byte of zero.
    a.TYPE = AtypDomainName;
    a.ADDR = {0};
  }
  return a;
}

Address NewAddressAddrPort(const IP& ip, uint16_t port) {
  Address a;
  a.PORT = port;
  IP u = ip.Unmap();
  if (u.Is4()) {
    a.TYPE = AtypIPv4;
    a.ADDR.assign(u.data(), u.data() + 4);
  } else {
    a.TYPE = AtypIPv6;
    a.ADDR.assign(u.data(), u.data() + u.size());
  }
  return a;
}

// An IP is encoded directly; anything else is parsed through Metadata, so a host name meets the
// length limit in NewAddress.
Result<Address> NewAddressNetAddr(const HostPort& addr) {
  if (addr.IsIP()) return NewAddressAddrPort(addr.Addr(), addr.Port());
  constant::Metadata m;
  if (auto e = m.SetRemoteAddress(addr.String())) return Fail(e);
  return NewAddress(m);
}

void Authenticate::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  w.insert(w.end(), UUID.begin(), UUID.end());
  w.insert(w.end(), TOKEN.begin(), TOKEN.end());
}

void Connect::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  ADDR.WriteTo(w);
}

void Packet::WriteTo(Bytes& w) const {
  // Reserves once for the whole command. Five bytes to an IPv4 address need 13 + 4 + 5 = 22; a
  // typeless address uses two bytes less than reserved, as it has no port.
  w.reserve(w.size() + BytesLen());
  head.WriteTo(w);
  put16(w, ASSOC_ID);
  put16(w, PKT_ID);
  w.push_back(FRAG_TOTAL);
  w.push_back(FRAG_ID);
  put16(w, SIZE);
  ADDR.WriteTo(w);
  w.insert(w.end(), DATA.begin(), DATA.end());
}

void Dissociate::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  put16(w, ASSOC_ID);
}

void Heartbeat::WriteTo(Bytes& w) const { head.WriteTo(w); }

// Returns the version byte as read and leaves judging it to the caller.
Result<CommandHead> ReadCommandHead(BufferedReader& r) {
  uint8_t b[2];
  if (auto e = r.ReadFull(b)) return Fail(e);
  return CommandHead{b[0], b[1]};
}

Result<Address> ReadAddress(BufferedReader& r) { return ReadAddressOf(r, false); }

Result<Address> ReadAddressOf(BufferedReader& r, bool portAfterAnyType) {
  Address a;
  auto t = r.ReadByte();
  if (!t) return Fail(t.error());
  a.TYPE = *t;
  switch (a.TYPE) {
    case AtypDomainName: {
      auto n = r.ReadByte();
      if (!n) return Fail(n.error());
      // One byte more than the name, so that the length stays in front as Address expects. A
      // length of 0 is accepted and gives ADDR = {0}.
      a.ADDR.resize(size_t(*n) + 1);
      a.ADDR[0] = *n;
      if (auto e = r.ReadFull(std::span(a.ADDR).subspan(1))) return Fail(e);
      break;
    }
    case AtypIPv4:
      a.ADDR.resize(4);
      if (auto e = r.ReadFull(a.ADDR)) return Fail(e);
      break;
    case AtypIPv6:
      a.ADDR.resize(16);
      if (auto e = r.ReadFull(a.ADDR)) return Fail(e);
      break;
    // In the version 5 form nothing follows the type byte, so reading a port here would consume
    // the start of the payload. Later fragments carry such an address.
    case AtypNone:
      if (!portAfterAnyType) return a;
      break;
    // An unknown type is not refused: ADDR stays empty and only a port is read.
    default: break;
  }
  auto port = r.ReadUint16();
  if (!port) return Fail(port.error());
  a.PORT = *port;
  return a;
}

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != AuthenticateType) return Fail(ErrCommandType(head.TYPE));
  Authenticate c;
  c.head = head;
  if (auto e = r.ReadFull(c.UUID)) return Fail(e);
  if (auto e = r.ReadFull(c.TOKEN)) return Fail(e);
  return c;
}

Result<Connect> ReadConnectWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != ConnectType) return Fail(ErrCommandType(head.TYPE));
  auto a = ReadAddress(r);
  if (!a) return Fail(a.error());
  return Connect{head, std::move(*a)};
}

// Parses the layout that Packet::WriteTo produces. The fragment fields are passed on unchecked;
// deFragger::Feed does the range check on FRAG_ID.
Result<Packet> ReadPacketWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != PacketType) return Fail(ErrCommandType(head.TYPE));
  Packet p;
  p.head = head;
  uint8_t fixed[8];
  if (auto e = r.ReadFull(fixed)) return Fail(e);
  p.ASSOC_ID = uint16_t(fixed[0] << 8 | fixed[1]);
  p.PKT_ID = uint16_t(fixed[2] << 8 | fixed[3]);
  p.FRAG_TOTAL = fixed[4];
  p.FRAG_ID = fixed[5];
  p.SIZE = uint16_t(fixed[6] << 8 | fixed[7]);
  auto a = ReadAddress(r);
  if (!a) return Fail(a.error());
  p.ADDR = std::move(*a);
  // SIZE comes from the peer, but 16 bits cap this allocation at 65535 bytes. ReadFull then fails
  // if fewer bytes are there.
  p.DATA.resize(p.SIZE);
  if (auto e = r.ReadFull(p.DATA)) return Fail(e);
  return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != DissociateType) return Fail(ErrCommandType(head.TYPE));
  auto id = r.ReadUint16();
  if (!id) return Fail(id.error());
  return Dissociate{head, *id};
}

// Consists of the head alone, so the reader is left untouched.
Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& head, BufferedReader&) {
  if (head.TYPE != HeartbeatType) return Fail(ErrCommandType(head.TYPE));
  return Heartbeat{head};
}

Result<Connect> ReadConnect(BufferedReader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadConnectWithHead(*h, r);
}

Result<Packet> ReadPacket(BufferedReader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadPacketWithHead(*h, r);
}

namespace {

// A template because QuicConn and QuicSession are separate types that both offer
// ExportKeyingMaterial; the two GenToken overloads are its callers.
template <class C>
Result<std::array<uint8_t, 32>> genToken(const C& conn, const utils::UUID& uuid, std::string_view password) {
  // A view of the 16 raw bytes, not the printed UUID. It may contain zero bytes, so the length is
  // passed explicitly.
  std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  auto km = conn.ExportKeyingMaterial(label, password, 32);
  if (!km) return Fail(km.error());
  std::array<uint8_t, 32> t{};
  // Checked before the memcpy, which copies 32 bytes regardless of what km holds.
  if (km->size() != t.size()) return Fail("tuic: exporter gave " + std::to_string(km->size()) + " bytes");
  std::memcpy(t.data(), km->data(), t.size());
  return t;
}

}  // namespace

Result<std::array<uint8_t, 32>> GenToken(const quic::QuicConn& conn, const utils::UUID& uuid,
                                         std::string_view password) {
  return genToken(conn, uuid, password);
}

Result<std::array<uint8_t, 32>> GenToken(const QuicSession& conn, const utils::UUID& uuid, std::string_view password) {
  return genToken(conn, uuid, password);
}

}  // namespace korvel::tuic::v5
