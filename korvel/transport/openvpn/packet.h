// OpenVPN opcodes and the wire form of control packets, plain or wrapped by tls-crypt.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::openvpn {

class TLSCrypt;

enum class Opcode : uint8_t {
  P_CONTROL_HARD_RESET_CLIENT_V1 = 1,
  P_CONTROL_HARD_RESET_SERVER_V1 = 2,
  P_CONTROL_SOFT_RESET_V1 = 3,
  P_CONTROL_V1 = 4,
  P_ACK_V1 = 5,
  P_DATA_V1 = 6,
  P_CONTROL_HARD_RESET_CLIENT_V2 = 7,
  P_CONTROL_HARD_RESET_SERVER_V2 = 8,
  P_DATA_V2 = 9,
  P_CONTROL_HARD_RESET_CLIENT_V3 = 10,
  P_CONTROL_WKC_V1 = 11,
};

std::string_view String(Opcode op);
bool IsControl(Opcode op);
bool HasMessageID(Opcode op);

using SessionID = std::array<uint8_t, 8>;

struct ControlPacket {
  openvpn::Opcode Opcode = openvpn::Opcode::P_CONTROL_V1;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;

  // The control body after the 9-byte header.
  Result<std::vector<uint8_t>> EncodePlain() const;
  // The whole packet; wrapped by `crypt` when it is given, else plain.
  Result<std::vector<uint8_t>> Encode(const TLSCrypt* crypt, uint32_t packetID, uint32_t time) const;
};

struct DecodedBody {
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;
};
Result<DecodedBody> DecodeControlPlain(Opcode op, std::span<const uint8_t> body);

struct DecodedPacket {
  ControlPacket Packet;
  uint32_t PacketID = 0;
  uint32_t Time = 0;
};
Result<DecodedPacket> DecodeControlPacket(const TLSCrypt* crypt, std::span<const uint8_t> packet);

}  // namespace korvel::openvpn
