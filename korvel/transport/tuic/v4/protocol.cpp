/*
 * Turns version 4 commands into bytes and back. Each WriteTo appends the two head bytes and then
 * any body to the caller's buffer, integers high byte first. On reading, ReadCommandHead takes the
 * head and the matching WithHead reader checks its type before touching the body, so a caller can
 * switch on the type in between; the readers without a head do both steps in one call.
 */
#include "korvel/transport/tuic/v4/protocol.h"

#include <cstring>

#include "korvel/common/crypto/blake3/blake3.h"

namespace korvel::tuic::v4 {

namespace {

// High byte first: 0x1234 becomes 0x12, 0x34. put32 builds on this, so 0x01020304 goes out as 1,
// 2, 3, 4.
void put16(Bytes& w, uint16_t v) {
  w.push_back(uint8_t(v >> 8));
  w.push_back(uint8_t(v));
}

void put32(Bytes& w, uint32_t v) {
  put16(w, uint16_t(v >> 16));
  put16(w, uint16_t(v));
}

}  // namespace

void CommandHead::WriteTo(Bytes& w) const {
  // These are the members, which hide the namespace constant VER: a head that was read is written
  // back with its own version byte.
  w.push_back(VER);
  w.push_back(TYPE);
}

void Authenticate::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  w.insert(w.end(), TKN.begin(), TKN.end());
}

void Connect::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  v5::WriteAddressOf(w, ADDR, true);
}

// BytesLen counts 11 fixed bytes (head 2, id 4, length 2, address type 1, port 2) plus address and
// payload, so an IPv4 target with 10 bytes of data takes 25. LEN is written as it stands; the
// caller must have set it to DATA's size.
void Packet::WriteTo(Bytes& w) const {
  w.reserve(w.size() + BytesLen());
  head.WriteTo(w);
  put32(w, ASSOC_ID);
  put16(w, LEN);
  v5::WriteAddressOf(w, ADDR, true);
  w.insert(w.end(), DATA.begin(), DATA.end());
}

void Dissociate::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  put32(w, ASSOC_ID);
}

void Heartbeat::WriteTo(Bytes& w) const { head.WriteTo(w); }

void Response::WriteTo(Bytes& w) const {
  head.WriteTo(w);
  w.push_back(REP);
}

Result<CommandHead> ReadCommandHead(BufferedReader& r) {
  uint8_t b[2];
  if (auto e = r.ReadFull(b)) return Fail(e);
  return CommandHead{b[0], b[1]};
}

Result<Address> ReadAddress(BufferedReader& r) { return v5::ReadAddressOf(r, true); }

Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != AuthenticateType) return Fail(ErrCommandType(head.TYPE));
  Authenticate c;
  c.head = head;
  if (auto e = r.ReadFull(c.TKN)) return Fail(e);
  return c;
}

Result<Connect> ReadConnectWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != ConnectType) return Fail(ErrCommandType(head.TYPE));
  auto a = ReadAddress(r);
  if (!a) return Fail(a.error());
  return Connect{head, std::move(*a)};
}

Result<Packet> ReadPacketWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != PacketType) return Fail(ErrCommandType(head.TYPE));
  Packet p;
  p.head = head;
  auto id = r.ReadUint32();
  if (!id) return Fail(id.error());
  auto len = r.ReadUint16();
  if (!len) return Fail(len.error());
  p.ASSOC_ID = *id;
  p.LEN = *len;
  auto a = ReadAddress(r);
  if (!a) return Fail(a.error());
  p.ADDR = std::move(*a);
  // LEN has 16 bits, so this never asks for more than 65535 bytes. With a LEN of 10 and 4 bytes
  // left, ReadFull fails with ErrUnexpectedEOF and no packet is returned.
  p.DATA.resize(p.LEN);
  if (auto e = r.ReadFull(p.DATA)) return Fail(e);
  return p;
}

Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != DissociateType) return Fail(ErrCommandType(head.TYPE));
  auto id = r.ReadUint32();
  if (!id) return Fail(id.error());
  return Dissociate{head, *id};
}

Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& head, BufferedReader&) {
  if (head.TYPE != HeartbeatType) return Fail(ErrCommandType(head.TYPE));
  return Heartbeat{head};
}

Result<Response> ReadResponseWithHead(const CommandHead& head, BufferedReader& r) {
  if (head.TYPE != ResponseType) return Fail(ErrCommandType(head.TYPE));
  auto rep = r.ReadByte();
  if (!rep) return Fail(rep.error());
  return Response{head, *rep};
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

Result<Response> ReadResponse(BufferedReader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadResponseWithHead(*h, r);
}

// Asks for 64 bytes and keeps the first 32. A longer BLAKE3 output begins with the shorter one, so
// this equals the plain 32-byte digest.
std::array<uint8_t, 32> GenTKN(std::string_view token) {
  auto d = blake3::Sum(std::span(reinterpret_cast<const uint8_t*>(token.data()), token.size()), 64);
  std::array<uint8_t, 32> t{};
  std::memcpy(t.data(), d.data(), t.size());
  return t;
}

}  // namespace korvel::tuic::v4
