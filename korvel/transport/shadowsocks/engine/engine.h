// The cipher engine of the "ss" outbound: methods by their exact names, each dialing a Shadowsocks stream or
// packet connection with the request (the destination in front of the first data) framed for that method.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "korvel/common/base/addr.h"
#include "korvel/common/net/conn.h"

namespace korvel::shadowsocks::core {
class Cipher;
}

namespace korvel::shadowsocks::engine {

using Clock = std::function<std::chrono::system_clock::time_point()>;

class Method {
 public:
  virtual ~Method() = default;
  // Writes the request at once; the connection then carries the destination's bytes.
  virtual net::Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, HostPort destination) = 0;
  // Sends the request with the first write (or before the first read when nothing was written).
  virtual net::ConnPtr DialEarlyConn(net::ConnPtr c, HostPort destination) = 0;
  // Datagrams to any destination through the node at `server`, to which every datagram of pc goes.
  virtual net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, HostPort server) = 0;
};
using MethodPtr = std::shared_ptr<Method>;

// The server side of a client's datagrams: its address, and what keeps its flows apart and answers it.
struct ServerSession {
  HostPort Source;
  std::string Key;  // empty: the source address keys the flow
  std::shared_ptr<void> State;
};

// One client datagram: the payload lies inside the caller's buffer.
struct ServerDatagram {
  std::span<std::byte> Payload;
  HostPort Destination;
  ServerSession Session;
};

// A UDP socket's datagrams from every client of one method.
class ServerPacketConn {
 public:
  virtual ~ServerPacketConn() = default;
  // The next datagram that opens and names a destination; others are dropped. Errors are the socket's.
  virtual net::Task<Result<ServerDatagram>> ReadPacket(std::span<std::byte> buf) = 0;
  // A reply from `from`, to the session's client.
  virtual net::Task<Result<size_t>> WriteBack(const ServerSession& s, std::span<const std::byte> payload,
                                              const HostPort& from) = 0;
  virtual Error Close() = 0;
  virtual HostPort LocalAddr() const = 0;
};
using ServerPacketConnPtr = std::shared_ptr<ServerPacketConn>;

class ServerMethod {
 public:
  virtual ~ServerMethod() = default;
  // Reads and checks a client's request; the stream then carries the destination's bytes.
  virtual net::Task<Result<std::pair<net::ConnPtr, HostPort>>> Accept(net::ConnPtr c) = 0;
  virtual ServerPacketConnPtr PacketConn(net::PacketConnPtr socket) = 0;
};
using ServerMethodPtr = std::shared_ptr<ServerMethod>;

// Every method name the engine knows, exactly as configured.
std::span<const std::string_view> Methods();
// "unknown method: <name>" for a name not listed; now is the clock of the time-stamped methods.
Result<MethodPtr> NewMethod(std::string_view name, std::string_view password, Clock now);

// The server side of "none", an AEAD method or a 2022 method; the same errors as NewMethod, and "not a server
// method: <name>" for a stream cipher.
Result<ServerMethodPtr> NewServerMethod(std::string_view name, std::string_view password, Clock now);

// The server side of a classic cipher of the kernel's own suite (AEAD, stream or the dummy).
ServerMethodPtr NewClassicServerMethod(std::shared_ptr<const core::Cipher> cipher);

// A destination name longer than a length byte can say.
const Error& ErrAddressNotSupported();  // "address type not supported"
const Error& ErrAddressInvalid();       // "address is invalid"
// A destination a server can relay: a name of length 0 parses but leads nowhere, so it is refused here.
Error CheckTarget(const HostPort& a);
// The destination in SOCKS form (type 1, 3 or 4, then the port); ErrAddressNotSupported for a long name.
Result<std::vector<uint8_t>> SocksAddr(const HostPort& a);

}  // namespace korvel::shadowsocks::engine
