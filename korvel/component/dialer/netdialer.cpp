/*
 * Opens system sockets for outgoing TCP and UDP connections and for UDP listening. Both paths
 * parse the address, pick the family, create the descriptor under an fdGuard, set options, run the
 * Control chain and only then bind or connect. On an early return the guard closes the descriptor;
 * on success release passes it to the net layer. Options and control steps must stay ahead of bind
 * and connect, because several of them have no effect or fail afterwards.
 */
#include "korvel/component/dialer/netdialer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "korvel/common/base/format.h"
#include "korvel/common/net/socket.h"
#include "platform/netif/netif.h"

namespace korvel::dialer {
namespace {

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// Whatever is not Is4 is written as IPv6, so a caller that wants an AF_INET address for a mapped
// IP has to unmap it first. The port goes in network byte order, and len is what bind must be
// given for that family.
sockAddr toSockaddr(const IP& ip, uint16_t port) {
  sockAddr a;
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

platform::netif::KeepAlive keepAliveOf(const SystemNetDialer& d) {
  platform::netif::KeepAlive ka;
  auto secs = [](std::chrono::nanoseconds n) {
    // The cast truncates to whole seconds and anything that ends up at zero or below becomes 15 s:
    // 1.9 s gives 1 s, while 500 ms gives 15 s.
    auto s = std::chrono::duration_cast<std::chrono::seconds>(n);
    return s.count() > 0 ? s : std::chrono::seconds(15);
  };
  if (d.KeepAlive < std::chrono::nanoseconds::zero() || (d.KeepAliveCfg && !d.KeepAliveCfg->Enable)) {
    ka.enable = false;
    return ka;
  }
  if (d.KeepAliveCfg) {
    ka.idle = secs(d.KeepAliveCfg->Idle);
    ka.interval = secs(d.KeepAliveCfg->Interval);
    ka.count = d.KeepAliveCfg->Count;
  } else {
    ka.idle = secs(d.KeepAlive);
    ka.interval = secs(d.KeepAlive);
  }
  return ka;
}

// Owns the descriptor until it is handed to an Asio socket.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Leaves -1 behind, so the destructor does not close a descriptor that now belongs to someone
  // else.
  int release() { return std::exchange(fd, -1); }
};

// Chains a control step behind the existing ones; the first step that fails stops the chain.
void appendControl(ControlFn& control, ControlFn step) {
  if (!control) {
    control = std::move(step);
    return;
  }
  // The old chain moves into the new closure, so steps nest in the order they were added: after A,
  // B and C, the call runs A, then B, then C.
  control = [prev = std::move(control), step = std::move(step)](const std::string& n, const std::string& a, int fd) {
    if (auto e = prev(n, a, fd)) return e;
    return step(n, a, fd);
  };
}

}  // namespace

void SystemNetDialer::AppendControl(ControlFn step) { appendControl(Control, std::move(step)); }

void ListenConfig::AppendControl(ControlFn step) { appendControl(Control, std::move(step)); }

Result<net::EnhancePacketConnPtr> ListenConfig::ListenPacket(const std::string& network,
                                                             const std::string& address) const {
  auto fail = [&](Error e) { return Fail(Errorf("listen %s %s: %w", network, address, e)); };
  if (network != "udp" && network != "udp4" && network != "udp6") return fail(Error("unknown network " + network));
  std::string host, port = "0";
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return fail(hp.error());
    std::tie(host, port) = *hp;
  }
  unsigned portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  // The whole text must be a number, so "53x", an empty port and 70000 are all refused.
  if (ec != std::errc() || end != port.data() + port.size() || portNum > 65535) return fail(Error("invalid port"));
  IP ip;
  if (!host.empty()) {
    auto parsed = IP::Parse(host);
    if (!parsed) return fail(Error("the local address must be an IP"));
    ip = *parsed;
    if (network == "udp4") ip = ip.Unmap();
    if ((network == "udp4" && !ip.Is4()) || (network == "udp6" && ip.Is4())) return fail(Error("address of the wrong family"));
  }
  // An empty host listens on every address: dual-stack for "udp", the family's own wildcard otherwise.
  bool v6 = network == "udp6" || (network == "udp" && (!ip.IsValid() || ip.Is6()));
  // Has to follow the choice of v6, which reads an invalid ip as "no host given".
  if (!ip.IsValid()) ip = v6 ? *IP::Parse("::") : IP::V4(0, 0, 0, 0);
  // The control steps see the address as the socket layer writes it: without a host when none was given.
  std::string ctlAddr = host.empty() ? ":" + std::to_string(portNum) : JoinHostPort(ip.String(), std::to_string(portNum));

  fdGuard g;
  g.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The error is built from errno before the guard's destructor runs, so closing the descriptor on
  // the later failures cannot overwrite the cause.
  if (g.fd < 0) return fail(ErrorFromErrno(errno));
  // Packet sockets may send to broadcast addresses (a DHCP DISCOVER does), as the system's own sockets default to.
  int broadcast = 1;
  if (::setsockopt(g.fd, SOL_SOCKET, SO_BROADCAST, &broadcast, sizeof broadcast) != 0) return fail(ErrorFromErrno(errno));
  if (v6) {
    // Set explicitly both ways, since the system default can be configured: 0 lets a "::" socket
    // take IPv4 traffic as well, 1 keeps it to IPv6. It must be set before bind.
    int only = network == "udp6" ? 1 : 0;
    if (::setsockopt(g.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return fail(ErrorFromErrno(errno));
  }
  if (Control) {
    // The steps get the family actually chosen, never plain "udp".
    if (auto e = Control(v6 ? "udp6" : "udp4", ctlAddr, g.fd)) return fail(e);
  }
  auto la = toSockaddr(ip, static_cast<uint16_t>(portNum));
  if (::bind(g.fd, reinterpret_cast<sockaddr*>(&la.ss), la.len) != 0) return fail(ErrorFromErrno(errno));
  auto pc = net::NewUDPConn(g.release());
  if (!pc) return fail(pc.error());
  return *pc;
}

Task<Result<net::ConnPtr>> SystemNetDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  return DialWithData(std::move(ctx), std::move(network), std::move(address), {});
}

// The bytes behind initial are not copied here and are read only after the connect, so they must
// stay valid until the task finishes.
Task<Result<net::ConnPtr>> SystemNetDialer::DialWithData(ContextPtr ctx, std::string network, std::string address,
                                                         std::span<const std::byte> initial) {
  // Takes only an IP with a port; no name is looked up here.
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Fail(Sprintf("dial %s %s: invalid address", network, address));
  bool tcp = network.starts_with("tcp");
  if (!tcp && !network.starts_with("udp")) co_return Fail(Sprintf("dial %s: unknown network %s", address, network));
  IP ip = ap->Addr().Unmap();
  bool v4 = ip.Is4();
  std::string famNet = std::string(tcp ? "tcp" : "udp") + (v4 ? "4" : "6");
  auto fail = [&](Error e) { return Fail(Errorf("dial %s %s: %w", network, address, e)); };

  fdGuard g;
  int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  int fam = v4 ? AF_INET : AF_INET6;
  if (tcp && MultipathTCP && platform::netif::MultipathAvailable()) g.fd = ::socket(fam, type, platform::netif::kProtoMPTCP);
  // Also the fallback for multipath: if that socket could not be made, fd is still negative and a
  // plain one is tried.
  if (g.fd < 0) g.fd = ::socket(fam, type, 0);
  if (g.fd < 0) co_return fail(ErrorFromErrno(errno));
  if (tcp) {
    if (auto e = platform::netif::SetKeepAlive(g.fd, keepAliveOf(*this))) co_return fail(e);
    if (FastOpen) {
      // Must come before the connect, which is the call this option changes.
      if (auto e = platform::netif::SetFastOpenConnect(g.fd)) co_return fail(e);
    }
  }
  if (Control) {
    if (auto e = Control(famNet, JoinHostPort(ip.String(), std::to_string(ap->Port())), g.fd)) co_return fail(e);
  }
  // Port 0 here fixes only the source IP and leaves the port to the system.
  if (LocalAddr && LocalAddr->IsValid()) {
    auto la = toSockaddr(LocalAddr->Addr().Unmap(), LocalAddr->Port());
    if (::bind(g.fd, reinterpret_cast<sockaddr*>(&la.ss), la.len) != 0) co_return fail(ErrorFromErrno(errno));
  }

  HostPort to(ip, ap->Port());
  // Connecting a datagram socket only sets its peer and needs no handshake, so this branch awaits
  // nothing.
  if (!tcp) {
    auto c = net::ConnectUDP(g.release(), to);
    if (!c) co_return fail(c.error());
    co_return *c;
  }
  // The guard gives up the descriptor before the wait, so it will not close it if the connect
  // fails or ctx ends.
  auto c = co_await net::ConnectTCP(std::move(ctx), g.release(), to);
  if (!c) co_return fail(c.error());
  if (!initial.empty()) {
    // With Fast Open on, this write carries the connection request.
    auto w = co_await (*c)->Write(initial);
    if (!w) {
      (*c)->Close();
      // The caller receives only the error and never the connection, hence the close just before.
      co_return fail(w.error());
    }
  }
  co_return *c;
}

}  // namespace korvel::dialer
