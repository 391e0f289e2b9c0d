// A TUN-like device over the user-space TCP/IP stack: whole IP packets in and out, TCP dials and UDP sockets
// from its own addresses. Each device is one netif whose connections are bound to it, so devices with the same
// addresses stay apart; input not addressed to the device is dropped rather than forwarded to another netif.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/net/conn.h"

namespace korvel::netstack {

class Device {
 public:
  virtual ~Device() = default;
  virtual Error Start() = 0;
  // network is "tcp" or "udp"; the local address is the device's address of the destination's family.
  virtual net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string_view network,
                                                      const AddrPort& dst) = 0;
  // An unconnected UDP socket whose local address has dst's family.
  virtual Result<net::PacketConnPtr> ListenUDP(const IP& dst) = 0;
  // One outgoing IP packet into buf; its length.
  virtual net::Task<Result<size_t>> Read(std::span<uint8_t> buf) = 0;
  // One incoming IP packet; an empty one is skipped.
  virtual Error Write(std::span<const uint8_t> packet) = 0;
  // Later reads, writes and dials fail with the closed-connection error; open connections are reset.
  virtual Error Close() = 0;
  virtual int MTU() const = 0;
};
using DevicePtr = std::shared_ptr<Device>;

// Each prefix's address becomes a local address (one IPv4, up to three IPv6); mtu 0 means 1500.
Result<DevicePtr> NewDevice(const std::vector<Prefix>& local, int mtu);

}  // namespace korvel::netstack
