// What the Hysteria client needs from its outbound for every dial, and the host-and-port split its sessions use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::hysteria::utils {

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  // The context the QUIC dial runs under.
  virtual ContextPtr Context() = 0;
  // A UDP socket suitable for sending to server.
  virtual net::Task<Result<net::PacketConnPtr>> ListenPacket(AddrPort server) = 0;
  // The resolved server address of "host:port".
  virtual net::Task<Result<AddrPort>> RemoteAddr(std::string hostport) = 0;
};
using PacketDialerPtr = std::shared_ptr<PacketDialer>;

// The standard split (brackets around an IPv6 literal removed), then the port as an unsigned 16-bit number.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view hostport);

}  // namespace korvel::hysteria::utils
