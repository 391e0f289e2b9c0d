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

// Every method name the engine knows, exactly as configured.
std::span<const std::string_view> Methods();
// "unknown method: <name>" for a name not listed; now is the clock of the time-stamped methods.
Result<MethodPtr> NewMethod(std::string_view name, std::string_view password, Clock now);

// A destination name longer than a length byte can say.
const Error& ErrAddressNotSupported();  // "address type not supported"
// The destination in SOCKS form (type 1, 3 or 4, then the port); ErrAddressNotSupported for a long name.
Result<std::vector<uint8_t>> SocksAddr(const HostPort& a);

}  // namespace korvel::shadowsocks::engine
