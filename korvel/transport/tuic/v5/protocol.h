// The version 5 wire: commands, addresses, the connection-bound token, and fragments of UDP payloads that do not
// fit one datagram. Integers are big-endian; a command has no length prefix, its layout says where it ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/lru/lru.h"
#include "korvel/common/utils/uuid.h"
#include "korvel/constant/metadata.h"
#include "korvel/transport/tuic/types/types.h"

namespace korvel::quic {
class QuicConn;
}

namespace korvel::tuic::v5 {

inline constexpr uint8_t VER = 5;

using CommandType = uint8_t;
inline constexpr CommandType AuthenticateType = 0x00;
inline constexpr CommandType ConnectType = 0x01;
inline constexpr CommandType PacketType = 0x02;
inline constexpr CommandType DissociateType = 0x03;
inline constexpr CommandType HeartbeatType = 0x04;
// Version 4 only; named here so that both versions print every type alike.
inline constexpr CommandType ResponseType = 0xFF;

// "Authenticate", ..., "Response"; "UnknowCommand: 0x9" for a code outside the table.
std::string CommandTypeName(CommandType t);
// "error command type: <name>"
Error ErrCommandType(CommandType t);

using Bytes = std::vector<uint8_t>;

struct CommandHead {
  uint8_t VER = v5::VER;
  CommandType TYPE = 0;
  static constexpr size_t BytesLen() { return 2; }
  void WriteTo(Bytes& w) const;
};

inline constexpr uint8_t AtypDomainName = 0x00;
inline constexpr uint8_t AtypIPv4 = 0x01;
inline constexpr uint8_t AtypIPv6 = 0x02;
inline constexpr uint8_t AtypNone = 0xFF;

struct Address {
  uint8_t TYPE = AtypNone;
  Bytes ADDR;  // a domain keeps its length byte first
  uint16_t PORT = 0;

  size_t BytesLen() const { return ADDR.size() + 3; }
  // Type 0xFF writes its type byte alone.
  void WriteTo(Bytes& w) const;
  std::string String() const;
  // The SOCKS form: type (3, 1, 4; 0 for anything else), ADDR, port.
  Bytes SocksAddr() const;
  HostPort UDPAddr() const;
  friend bool operator==(const Address&, const Address&) = default;
};

// Fails for a host name longer than the length byte can carry.
Result<Address> NewAddress(const constant::Metadata& m);
Address NewAddressAddrPort(const IP& ip, uint16_t port);
Result<Address> NewAddressNetAddr(const HostPort& addr);

struct Authenticate {
  CommandHead head{VER, AuthenticateType};
  std::array<uint8_t, 16> UUID{};
  std::array<uint8_t, 32> TOKEN{};
  static constexpr size_t BytesLen() { return 50; }
  void WriteTo(Bytes& w) const;
};

struct Connect {
  CommandHead head{VER, ConnectType};
  Address ADDR;
  size_t BytesLen() const { return 2 + ADDR.BytesLen(); }
  void WriteTo(Bytes& w) const;
};

struct Packet {
  CommandHead head{VER, PacketType};
  uint16_t ASSOC_ID = 0;
  uint16_t PKT_ID = 0;
  uint8_t FRAG_TOTAL = 1;
  uint8_t FRAG_ID = 0;
  uint16_t SIZE = 0;
  Address ADDR;
  Bytes DATA;
  size_t BytesLen() const { return 13 + ADDR.ADDR.size() + DATA.size(); }
  // Writes SIZE as stored and all of DATA.
  void WriteTo(Bytes& w) const;
};

struct Dissociate {
  CommandHead head{VER, DissociateType};
  uint16_t ASSOC_ID = 0;
  static constexpr size_t BytesLen() { return 4; }
  void WriteTo(Bytes& w) const;
};

struct Heartbeat {
  CommandHead head{VER, HeartbeatType};
  static constexpr size_t BytesLen() { return 2; }
  void WriteTo(Bytes& w) const;
};

// A Packet with an IPv6 address and no payload.
inline constexpr size_t MaxPacketHeaderSize = 29;
inline constexpr size_t MaxFragmentPayload = 1170;

Result<CommandHead> ReadCommandHead(BufferedReader& r);
// Each checks the head's type first and reads nothing when it is another one.
Result<Authenticate> ReadAuthenticateWithHead(const CommandHead& head, BufferedReader& r);
Result<Connect> ReadConnectWithHead(const CommandHead& head, BufferedReader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& head, BufferedReader& r);
Result<Dissociate> ReadDissociateWithHead(const CommandHead& head, BufferedReader& r);
Result<Heartbeat> ReadHeartbeatWithHead(const CommandHead& head, BufferedReader& r);
Result<Connect> ReadConnect(BufferedReader& r);
Result<Packet> ReadPacket(BufferedReader& r);
Result<Address> ReadAddress(BufferedReader& r);
// The address codec of both versions: version 4 has no typeless address, so it reads and writes a port after any
// type byte, 0xFF included.
Result<Address> ReadAddressOf(BufferedReader& r, bool portAfterAnyType);
void WriteAddressOf(Bytes& w, const Address& a, bool portAfterAnyType);

// The 32-byte proof of the password, bound to this connection's TLS through its exporter (the label is the
// UUID's 16 raw bytes, the context the password).
Result<std::array<uint8_t, 32>> GenToken(const quic::QuicConn& conn, const utils::UUID& uuid,
                                         std::string_view password);
Result<std::array<uint8_t, 32>> GenToken(const QuicSession& conn, const utils::UUID& uuid, std::string_view password);

// Sends one datagram; the QUIC connection's SendDatagram in use.
using DatagramSender = std::function<Error(std::span<const uint8_t>)>;

// "tuic: payload needs more than 255 fragments"
const Error& ErrTooManyFragments();

// Sends p as ceil(size / fragSize) datagrams, the address on the first only. Refuses, sending nothing, a payload
// that needs more than 255 fragments; otherwise stops at the first send error (earlier fragments stay sent).
Error fragWriteNative(const DatagramSender& send, Bytes& scratch, size_t fragSize, const Packet& p);

// The native relay's send of one Packet: whole when it fits maxPacketSize, else fragmented; a payload that the
// connection refuses as too large (maxDatagram reports its limit then) goes out again in fragments of that limit
// less MaxPacketHeaderSize.
Error writeNative(const DatagramSender& send, const std::function<size_t()>& maxDatagram, Bytes& scratch,
                  size_t maxPacketSize, const Packet& p);

// Joins the fragments of one association's payloads; bags not looked up for 10 seconds are forgotten.
class deFragger {
 public:
  explicit deFragger(lru::Clock clock = {});
  // The whole packet, or nothing while fragments are missing.
  std::optional<Packet> Feed(Packet p);

 private:
  struct packetBag {
    std::mutex mu;
    std::vector<std::optional<Packet>> frags;
    uint8_t count = 0;
  };
  lru::Clock clock_;
  std::once_flag once_;
  std::unique_ptr<lru::LruCache<uint16_t, std::shared_ptr<packetBag>>> cache_;
};

}  // namespace korvel::tuic::v5
