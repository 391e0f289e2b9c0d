/*
 * Lists network interfaces and sets socket options for outgoing connections. List() walks the
 * system's address records, which name an interface once for each of its addresses, and gathers
 * them into one Interface per name. The setters act on a descriptor the caller owns and hand back
 * the system's error. The two capability probes open a throwaway socket once and remember the
 * answer for the life of the process.
 */
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/netif/netif.h"

namespace platform::netif {
namespace {

using korvel::Error;
using korvel::ErrorFromErrno;
using korvel::IP;

// The number of leading one bits, or -1 when the mask is not a contiguous run of ones.
int maskBits(const uint8_t* m, size_t n) {
  int bits = 0;
  size_t i = 0;
  for (; i < n && m[i] == 0xff; ++i) bits += 8;
  if (i < n) {
    uint8_t b = m[i];
    int ones = std::countl_one(b);
    if (static_cast<uint8_t>(b << ones) != 0) return -1;
    bits += ones;
    for (++i; i < n; ++i) {
      if (m[i]) return -1;
    }
  }
  return bits;
}

uint32_t flagsOf(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= kFlagUp;
  if (f & IFF_BROADCAST) out |= kFlagBroadcast;
  if (f & IFF_LOOPBACK) out |= kFlagLoopback;
  if (f & IFF_POINTOPOINT) out |= kFlagPointToPoint;
  if (f & IFF_MULTICAST) out |= kFlagMulticast;
  if (f & IFF_RUNNING) out |= kFlagRunning;
  return out;
}

int mtuOf(int sock, const char* name) {
  ifreq req{};
  // The structure starts zeroed and its last byte is never written, so the name stays terminated.
  std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
  if (sock >= 0 && ::ioctl(sock, SIOCGIFMTU, &req) == 0) return req.ifr_mtu;
  return 0;
}

Error setInt(int fd, int level, int opt, int v) {
  if (::setsockopt(fd, level, opt, &v, sizeof v) != 0) return ErrorFromErrno(errno);
  return {};
}

}  // namespace

korvel::Result<std::vector<Interface>> List() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return korvel::Fail(ErrorFromErrno(errno));
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<Interface> out;
  std::map<std::string, size_t> pos;
  // Finds the interface by name or appends it, so the output keeps the order of first appearance.
  // The reference is good only until the next append, which may move the vector's elements.
  auto entry = [&](const char* name) -> Interface& {
    auto [it, fresh] = pos.emplace(name, out.size());
    if (fresh) {
      Interface i;
      i.name = name;
      i.index = static_cast<int>(::if_nametoindex(name));
      i.mtu = mtuOf(sock, name);
      out.push_back(std::move(i));
    }
    return out[it->second];
  };
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    Interface& i = entry(a->ifa_name);
    i.flags = flagsOf(a->ifa_flags);
    // A record without an address still counts: its interface is already listed with name, index,
    // MTU and flags.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      i.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    } else if (fam == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
      // Without a netmask the address is taken as a single host.
      int bits = 32;
      if (a->ifa_netmask) {
        bits = maskBits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
      }
      if (bits >= 0) i.addrs.emplace_back(ip, bits);
    } else if (fam == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
      int bits = 128;
      if (a->ifa_netmask) {
        bits = maskBits(
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
      }
      if (ip.Is4In6()) {
        ip = ip.Unmap();
        // The mapped form carries 96 fixed bits in front of the IPv4 address, so a length of 120
        // becomes 24. A shorter mask has no IPv4 equivalent, and the address is left out.
        bits = bits >= 96 ? bits - 96 : -1;
      }
      if (bits >= 0) i.addrs.emplace_back(ip, bits);
    }
  }
  ::freeifaddrs(head);
  if (sock >= 0) ::close(sock);
  return out;
}

Error BindToIndex(int fd, int index) {
#ifdef SO_BINDTOIFINDEX
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  // Only "no such option" leads on to binding by name; other errors are final.
  if (errno != ENOPROTOOPT) return ErrorFromErrno(errno);
#endif
  char name[IF_NAMESIZE] = {};
  if (!::if_indextoname(static_cast<unsigned>(index), name)) return ErrorFromErrno(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0) {
    return ErrorFromErrno(errno);
  }
  return {};
}

Error SetMark(int fd, uint32_t mark) { return setInt(fd, SOL_SOCKET, SO_MARK, static_cast<int>(mark)); }

Error SetKeepAlive(int fd, const KeepAlive& ka) {
  if (auto e = setInt(fd, SOL_SOCKET, SO_KEEPALIVE, ka.enable ? 1 : 0)) return e;
  // When switched off, the timing options are left as they were.
  if (!ka.enable) return {};
  // The options take whole seconds and reject zero, so anything below one second is raised to one.
  auto secs = [](std::chrono::seconds s) { return static_cast<int>(std::max<int64_t>(1, s.count())); };
  if (auto e = setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secs(ka.idle))) return e;
  if (auto e = setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secs(ka.interval))) return e;
  if (ka.count > 0) return setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, ka.count);
  return {};
}

Error SetFastOpenConnect(int fd) { return setInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1); }

bool CanSetKeepAliveCount() {
  static const bool ok = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With no socket to try it on, support is assumed, and that answer is remembered as well.
    if (fd < 0) return true;
    // Only ENOPROTOOPT counts as missing support. errno still holds the value from the failed
    // setsockopt, so nothing may be called between the two tests.
    bool r = !(setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, 1) && errno == ENOPROTOOPT);
    ::close(fd);
    return r;
  }();
  return ok;
}

bool MultipathAvailable() {
  static const bool ok = [] {
    // Asking for the protocol is the test itself: where the kernel lacks it or has it disabled,
    // socket() fails.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, kProtoMPTCP);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return ok;
}

}  // namespace platform::netif
