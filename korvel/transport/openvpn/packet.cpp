/*
 * Converts control packets between their fields and their bytes. Encoding builds the body, puts
 * the 9-byte header of opcode, key ID and session ID before it, and either joins the two or hands
 * both to tls-crypt; decoding undoes these steps in reverse, checking lengths before each read.
 * The opcode decides the layout, because an acknowledgement carries neither message ID nor
 * payload. Data opcodes are refused in both directions.
 */
#include "korvel/transport/openvpn/packet.h"

#include "korvel/transport/openvpn/tls_crypt.h"

namespace korvel::openvpn {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v >> 24));
  out.push_back(uint8_t(v >> 16));
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}

uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

std::string notControl(Opcode op) { return "opcode " + std::string(String(op)) + " is not a control opcode"; }

}  // namespace

std::string_view String(Opcode op) {
  switch (op) {
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::P_CONTROL_V1: return "P_CONTROL_V1";
    case Opcode::P_ACK_V1: return "P_ACK_V1";
    case Opcode::P_DATA_V1: return "P_DATA_V1";
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::P_DATA_V2: return "P_DATA_V2";
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::P_CONTROL_WKC_V1: return "P_CONTROL_WKC_V1";
  }
  return "P_UNKNOWN";
}

bool IsControl(Opcode op) {
  auto v = uint8_t(op);
  // The range test also rejects values outside the enum, which a decoded byte can produce: five
  // bits reach 31.
  return v >= 1 && v <= 11 && op != Opcode::P_DATA_V1 && op != Opcode::P_DATA_V2;
}

bool HasMessageID(Opcode op) { return IsControl(op) && op != Opcode::P_ACK_V1; }

Result<std::vector<uint8_t>> ControlPacket::EncodePlain() const {
  if (!IsControl(Opcode)) return Fail(notControl(Opcode));
  // The count goes out as one byte; 256 IDs would be announced as 0.
  if (AckIDs.size() > 255) return Fail("too many ack ids: " + std::to_string(AckIDs.size()));
  std::vector<uint8_t> out;
  out.reserve(1 + 4 * AckIDs.size() + 8 + 4 + Payload.size());
  out.push_back(uint8_t(AckIDs.size()));
  for (uint32_t id : AckIDs) putU32(out, id);
  // The remote session ID is present exactly when there are IDs to acknowledge, and the decoder
  // relies on the same rule.
  if (!AckIDs.empty()) out.insert(out.end(), AckRemoteSession.begin(), AckRemoteSession.end());
  // For P_ACK_V1 the message ID and payload are left out silently, even when they are set.
  if (HasMessageID(Opcode)) {
    putU32(out, MessageID);
    out.insert(out.end(), Payload.begin(), Payload.end());
  }
  return out;
}

Result<std::vector<uint8_t>> ControlPacket::Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const {
  auto body = EncodePlain();
  if (!body) return Fail(body.error());
  std::vector<uint8_t> header;
  header.reserve(9 + (crypt ? 0 : body->size()));
  // Opcode in the upper five bits, key ID in the lower three: P_CONTROL_V1 (4) with key 1 gives
  // 0x21. A larger key ID is cut to its low three bits so that it cannot spill into the opcode.
  header.push_back(uint8_t(uint8_t(Opcode) << 3 | (KeyID & 7)));
  header.insert(header.end(), LocalSession.begin(), LocalSession.end());
  // The header is passed apart from the body because it stays readable on the wire while still
  // being authenticated.
  if (crypt) return crypt->Wrap(header, packetID, time, *body);
  header.insert(header.end(), body->begin(), body->end());
  return header;
}

Result<DecodedBody> DecodeControlPlain(Opcode op, std::span<const uint8_t> body) {
  if (body.empty()) return Fail("control payload too short");
  DecodedBody d;
  size_t n = body[0];
  size_t off = 1;
  // Counts the length byte too: n = 2 needs 9 bytes. With n at most 255 the product cannot
  // overflow.
  if (body.size() < 1 + 4 * n) return Fail("control ack array truncated");
  d.AckIDs.reserve(n);
  for (size_t i = 0; i < n; ++i, off += 4) d.AckIDs.push_back(getU32(body.data() + off));
  if (n > 0) {
    // off never exceeds the size after the check above, so the subtraction cannot wrap.
    if (body.size() - off < 8) return Fail("control ack remote session truncated");
    std::copy_n(body.data() + off, 8, d.AckRemoteSession.begin());
    off += 8;
  }
  if (HasMessageID(op)) {
    if (body.size() - off < 4) return Fail("control message id truncated");
    d.MessageID = getU32(body.data() + off);
    off += 4;
    // What is left after the message ID is payload, and it may be empty.
    d.Payload.assign(body.begin() + off, body.end());
  } else if (off != body.size()) {
    return Fail("ack packet has trailing payload");
  }
  return d;
}

Result<DecodedPacket> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet) {
  DecodedPacket out;
  std::vector<uint8_t> header, body;
  if (crypt) {
    auto u = crypt->Unwrap(packet);
    if (!u) return Fail(u.error());
    header = std::move(u->Header);
    body = std::move(u->Body);
    out.PacketID = u->PacketID;
    out.Time = u->Time;
  } else {
    // 9 header bytes and at least the acknowledgement count.
    if (packet.size() < 10) return Fail("control packet too short");
    header.assign(packet.begin(), packet.begin() + 9);
    body.assign(packet.begin() + 9, packet.end());
  }
  // The cast may yield a value without a name; the control check below rejects it before the
  // opcode is used for the layout.
  auto op = Opcode(header[0] >> 3);
  if (!IsControl(op)) return Fail(notControl(op));
  auto d = DecodeControlPlain(op, body);
  if (!d) return Fail(d.error());
  ControlPacket& p = out.Packet;
  p.Opcode = op;
  p.KeyID = header[0] & 7;
  std::copy_n(header.data() + 1, 8, p.LocalSession.begin());
  p.AckIDs = std::move(d->AckIDs);
  p.AckRemoteSession = d->AckRemoteSession;
  p.MessageID = d->MessageID;
  p.Payload = std::move(d->Payload);
  return out;
}

}  // namespace korvel::openvpn
