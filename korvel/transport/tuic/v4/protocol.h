// The version 4 wire: the version 5 framing and addresses (without the "none" address), a pre-shared token,
// a Response to every Connect, 32-bit association ids and no fragments.
#pragma once

#include "korvel/transport/tuic/v5/protocol.h"

namespace korvel::tuic::v4 {

inline constexpr uint8_t VER = 4;

using v5::Bytes;
using v5::CommandType;
using v5::AuthenticateType;
using v5::ConnectType;
using v5::PacketType;
using v5::DissociateType;
using v5::HeartbeatType;
using v5::ResponseType;
using v5::CommandTypeName;
using v5::ErrCommandType;
using v5::Address;
using v5::NewAddress;
using v5::NewAddressAddrPort;
using v5::NewAddressNetAddr;

struct CommandHead {
  uint8_t VER = v4::VER;
  CommandType TYPE = 0;
  static constexpr size_t BytesLen() { return 2; }
  void WriteTo(Bytes& w) const;
};

struct Authenticate {
  CommandHead head{VER, AuthenticateType};
  std::array<uint8_t, 32> TKN{};
  static constexpr size_t BytesLen() { return 34; }
  void WriteTo(Bytes& w) const;
};

struct Connect {
  CommandHead head{VER, ConnectType};
  Address ADDR;
  size_t BytesLen() const { return 5 + ADDR.ADDR.size(); }
  void WriteTo(Bytes& w) const;
};

struct Packet {
  CommandHead head{VER, PacketType};
  uint32_t ASSOC_ID = 0;
  uint16_t LEN = 0;
  Address ADDR;
  Bytes DATA;
  size_t BytesLen() const { return 11 + ADDR.ADDR.size() + DATA.size(); }
  void WriteTo(Bytes& w) const;
};

struct Dissociate {
  CommandHead head{VER, DissociateType};
  uint32_t ASSOC_ID = 0;
  static constexpr size_t BytesLen() { return 6; }
  void WriteTo(Bytes& w) const;
};

struct Heartbeat {
  CommandHead head{VER, HeartbeatType};
  static constexpr size_t BytesLen() { return 2; }
  void WriteTo(Bytes& w) const;
};

inline constexpr uint8_t RepSucceeded = 0x00;
inline constexpr uint8_t RepFailed = 0xFF;

struct Response {
  CommandHead head{VER, ResponseType};
  uint8_t REP = RepSucceeded;
  static constexpr size_t BytesLen() { return 3; }
  bool IsSucceed() const { return REP != RepFailed; }
  void WriteTo(Bytes& w) const;
};

// A Packet with an IPv6 address and no payload.
inline constexpr size_t MaxPacketHeaderSize = 27;

Result<CommandHead> ReadCommandHead(BufferedReader& r);
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, BufferedReader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& head, BufferedReader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& head, BufferedReader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, BufferedReader& r);
Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& head, BufferedReader& r);
Result<Response> ReadResponseWithHead(const CommandHead& head, BufferedReader& r);
Result<Connect> ReadConnect(BufferedReader& r);
Result<Packet> ReadPacket(BufferedReader& r);
Result<Response> ReadResponse(BufferedReader& r);
// Every type reads a port; there is no "none" address.
Result<Address> ReadAddress(BufferedReader& r);

// The first 32 bytes of the token's BLAKE3 digest.
std::array<uint8_t, 32> GenTKN(std::string_view token);

}  // namespace korvel::tuic::v4
