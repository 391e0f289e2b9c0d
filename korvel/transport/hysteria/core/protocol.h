// The Hysteria wire messages: the client hello and ServerHello on the control stream, the request and
// ServerResponse that open every further stream, and udpMessage (one per QUIC datagram) with its fragments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvel/common/net/conn.h"

namespace korvel::hysteria::core {

inline constexpr uint8_t protocolVersion = 3;

struct ServerHello {
  bool OK = false;
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;  // the rate at which this client may send
  std::string Message;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

struct udpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;  // 0: not fragmented
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::vector<uint8_t> Data;

  size_t HeaderSize() const { return 14 + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
  void Pack(std::vector<uint8_t>& out) const;
  // "invalid data length" when the length field disagrees with what follows; too short: the reader's error.
  static Result<udpMessage> Unpack(std::span<const uint8_t> b);
};

// The message's source as "host:port" text, the host in square brackets when it holds a colon.
std::string SourceAddr(const udpMessage& m);

// Records as one write each.
std::vector<uint8_t> clientHello(uint64_t sendBPS, uint64_t recvBPS, std::span<const uint8_t> auth);
std::vector<uint8_t> clientRequest(bool udp, std::string_view host, uint16_t port);

net::Task<Error> WriteClientHello(net::Conn& w, uint64_t sendBPS, uint64_t recvBPS, std::span<const uint8_t> auth);
net::Task<Error> WriteClientRequest(net::Conn& w, bool udp, std::string_view host, uint16_t port);
// The fixed header fully, then exactly the announced message; a short read is the reader's error.
net::Task<Result<ServerHello>> ReadServerHello(net::Conn& r);
net::Task<Result<ServerResponse>> ReadServerResponse(net::Conn& r);

// The same readers over bytes in memory: the record and the bytes it took.
Result<std::pair<ServerHello, size_t>> ParseServerHello(std::span<const uint8_t> b);
Result<std::pair<ServerResponse, size_t>> ParseServerResponse(std::span<const uint8_t> b);

// The message itself when it fits maxSize, else fragments of equal data size (the last one shorter).
std::vector<udpMessage> fragUDPMessage(const udpMessage& m, size_t maxSize);

// Joins the fragments of one message at a time; a new MsgID abandons an incomplete one.
class defragger {
 public:
  std::optional<udpMessage> Feed(udpMessage m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<udpMessage>> frags_;
  uint8_t count_ = 0;
};

// Sends m as one datagram; when it is too large, as fragments under a random MsgID from 1 to 65535 sized to the
// largest payload maxPayload() reports then, stopping at the first failure.
using DatagramSender = std::function<Error(std::span<const uint8_t>)>;
Error writeUDPMessage(const DatagramSender& send, const std::function<size_t()>& maxPayload, udpMessage m);

}  // namespace korvel::hysteria::core
