// Linux network interfaces and the per-socket settings the kernel's dialer needs: binding to an interface,
// routing marks, keep-alive and TCP Fast Open.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace platform::netif {

// Interface flag bits.
inline constexpr uint32_t kFlagUp = 1 << 0;
inline constexpr uint32_t kFlagBroadcast = 1 << 1;
inline constexpr uint32_t kFlagLoopback = 1 << 2;
inline constexpr uint32_t kFlagPointToPoint = 1 << 3;
inline constexpr uint32_t kFlagMulticast = 1 << 4;
inline constexpr uint32_t kFlagRunning = 1 << 5;

struct Interface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  uint32_t flags = 0;
  // With prefix lengths, in the order the system lists them; masks that are not contiguous are left out.
  std::vector<korvel::Prefix> addrs;
};

korvel::Result<std::vector<Interface>> List();

// SO_BINDTOIFINDEX (SO_BINDTODEVICE by name on kernels without it).
korvel::Error BindToIndex(int fd, int index);
// SO_MARK; needs CAP_NET_ADMIN.
korvel::Error SetMark(int fd, uint32_t mark);

struct KeepAlive {
  bool enable = true;
  std::chrono::seconds idle{15};
  std::chrono::seconds interval{15};
  int count = 0;  // 0 or below: the system's default
};
korvel::Error SetKeepAlive(int fd, const KeepAlive& ka);
// TCP_FASTOPEN_CONNECT: the connect returns at once and the first write goes out with the SYN.
korvel::Error SetFastOpenConnect(int fd);
// Whether TCP_KEEPCNT can be set on a socket.
bool CanSetKeepAliveCount();
// MPTCP sockets can be made.
bool MultipathAvailable();
inline constexpr int kProtoMPTCP = 262;

}  // namespace platform::netif
