#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/listener/sing_tun/packet.h"
#include "korvel/listener/sing_tun/ping.h"
#include "korvel/listener/sing_tun/stack.h"
#include "korvel/log/log.h"

namespace korvel::listener::sing_tun {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

IP nextAddr(const IP& ip) {
  auto b = ip.As16();
  for (int i = 15; i >= 0; --i) {
    if (++b[i] != 0) break;
  }
  IP n = IP::V6(b);
  return ip.Is4() ? n.Unmap() : n;
}

// A listening socket on the TUN address; IP_FREEBIND lets it bind before the address is fully up.
Result<net::ListenerPtr> listenOn(const IP& ip) {
  const int family = ip.Is4() ? AF_INET : AF_INET6;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (ip.Is4()) {
    ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    std::memcpy(&s->sin_addr, ip.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1024) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(ErrorFromErrno(e));
  }
  return net::NewTCPListener(fd);
}

struct flowKey {
  AddrPort src;
  AddrPort dst;
  friend auto operator<=>(const flowKey&, const flowKey&) = default;
};

struct tcpSession {
  flowKey key;
  uint16_t natPort = 0;
  Clock::time_point last;
  int fins = 0;
};

struct pingFlow {
  std::shared_ptr<PingRoute> route;  // none: answered here
  uint16_t clientId = 0;
  Clock::time_point last;
};

constexpr auto kTCPIdle = std::chrono::hours(1);
constexpr auto kTCPClosing = std::chrono::seconds(60);
constexpr auto kPingIdle = std::chrono::seconds(60);
constexpr auto kSweepEvery = std::chrono::seconds(10);

// The TCP side of one address family.
struct family {
  IP addr;    // the TUN's own address: the listener's
  IP client;  // the address flows appear to come from towards the listener
  uint16_t listenPort = 0;
  net::ListenerPtr listener;
  std::map<flowKey, tcpSession> byFlow;
  std::map<uint16_t, flowKey> byPort;
  uint16_t nextPort = 10000;
};

// Where rebuilt packets go back into the device.
class packetSink {
 public:
  virtual ~packetSink() = default;
  virtual void writePacket(std::span<const uint8_t> pkt) = 0;
  virtual bool sinkClosed() const = 0;
};

// Replies of one UDP flow: each datagram goes back to the flow's source from the address the handler names.
class udpWriter final : public net::PacketConn {
 public:
  udpWriter(std::weak_ptr<packetSink> s, AddrPort client, AddrPort local)
      : s_(std::move(s)), client_(std::move(client)), local_(std::move(local)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(ErrNetClosing());
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& from) override {
    auto s = s_.lock();
    if (!s || s->sinkClosed()) co_return Fail(ErrNetClosing());
    AddrPort src = from.IsIP() ? from.ToAddrPort() : local_;
    if (src.Addr().Unmap().Is6() != client_.Addr().Unmap().Is6()) src = local_;
    auto pkt = BuildUDP(src, client_, std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
    s->writePacket(pkt);
    co_return buf.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(local_); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::weak_ptr<packetSink> s_;
  AddrPort client_;
  AddrPort local_;
};

class systemStack final : public Stack, public packetSink, public std::enable_shared_from_this<systemStack> {
 public:
  explicit systemStack(StackOptions o) : o_(std::move(o)), in_(runtime::Executor()) {}
  ~systemStack() override { closeWriter(); }

  Error Start() override {
    const int fd = o_.Device ? o_.Device->Fd() : -1;
    if (fd < 0) return Error("system stack: no device");
    const int rfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    const int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (rfd < 0 || wfd < 0) {
      const int e = errno;
      if (rfd >= 0) ::close(rfd);
      if (wfd >= 0) ::close(wfd);
      return ErrorFromErrno(e);
    }
    wfd_ = wfd;
    boost::system::error_code ec;
    in_.assign(rfd, ec);
    if (!ec) in_.non_blocking(true, ec);
    if (ec) return ErrorFromCode(ec);
    for (const auto* list : {&o_.DeviceOptions.Inet4Address, &o_.DeviceOptions.Inet6Address}) {
      if (list->empty()) continue;
      family& f = (*list)[0].Addr().Is4() ? v4_ : v6_;
      f.addr = (*list)[0].Addr().Unmap();
      f.client = nextAddr(f.addr);
      auto l = listenOn(f.addr);
      if (!l) return Error::Wrap("system stack: listen on " + f.addr.String() + ": " + l.error().Text(), {l.error()});
      f.listener = *l;
      f.listenPort = f.listener->Addr().Port();
    }
    auto self = shared_from_this();
    runtime::Spawn(readLoop(self));
    for (family* f : {&v4_, &v6_}) {
      if (f->listener) runtime::Spawn(acceptLoop(self, f));
    }
    return {};
  }

  Error Close() override {
    closed_ = true;
    boost::system::error_code ec;
    in_.close(ec);
    for (family* f : {&v4_, &v6_}) {
      if (f->listener) f->listener->Close();
    }
    std::map<flowKey, pingFlow> pings;
    {
      std::lock_guard lk(mu_);
      pings.swap(pings_);
    }
    for (auto& [k, p] : pings) {
      if (p.route) p.route->Close();
    }
    closeWriter();
    return {};
  }

  // One IP packet back into the device; dropped when it cannot take it now.
  bool sinkClosed() const override { return closed_; }
  void writePacket(std::span<const uint8_t> pkt) override {
    std::shared_lock lk(wmu_);
    if (wfd_ < 0) return;
    (void)!::write(wfd_, pkt.data(), pkt.size());
  }

 private:
  void closeWriter() {
    std::unique_lock lk(wmu_);
    if (wfd_ >= 0) ::close(wfd_);
    wfd_ = -1;
  }

  static net::Task<void> readLoop(std::shared_ptr<systemStack> self) {
    std::vector<uint8_t> buf(65536);
    while (!self->closed_) {
      auto [ec, n] = co_await self->in_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::interrupted || ec == asio::error::would_block) continue;
        break;
      }
      self->handle(std::span<uint8_t>(buf.data(), n));
    }
  }

  static net::Task<void> acceptLoop(std::shared_ptr<systemStack> self, family* f) {
    while (!self->closed_) {
      auto c = co_await f->listener->Accept();
      if (!c) break;
      net::ConnPtr conn = *c;
      const HostPort remote = conn->RemoteAddr();
      std::optional<flowKey> key;
      {
        std::lock_guard lk(self->mu_);
        if (auto it = f->byPort.find(remote.Port()); it != f->byPort.end()) key = it->second;
      }
      if (!key || remote.Addr().Unmap() != f->client) {
        conn->Close();
        continue;
      }
      runtime::Spawn(serveConn(self, std::move(conn), *key));
    }
  }

  static net::Task<void> serveConn(std::shared_ptr<systemStack> self, net::ConnPtr conn, flowKey key) {
    sing::ConnMetadata m{"tun", HostPort(key.src), HostPort(key.dst)};
    auto ctx = Context::Background();
    if (auto e = co_await self->o_.Handler->NewConnection(ctx, conn, std::move(m))) self->o_.Handler->NewError(ctx, e);
    conn->Close();
  }

  void handle(std::span<uint8_t> pkt) {
    auto p = Parse(pkt);
    if (!p) return;
    sweep();
    switch (p->proto) {
      case kProtoTCP:
        handleTCP(pkt, *p);
        break;
      case kProtoUDP:
        handleUDP(pkt, *p);
        break;
      default:
        if (IsEchoRequest(*p)) handleEcho(pkt, *p);
        break;
    }
  }

  void handleTCP(std::span<uint8_t> pkt, const Parsed& p) {
    family& f = p.v6 ? v6_ : v4_;
    if (!f.listener) return;
    const auto now = Clock::now();
    std::unique_lock lk(mu_);
    if (p.src == f.addr && p.srcPort == f.listenPort) {
      // The machine's answer on a rewritten flow: back to the client as if from the destination.
      auto it = f.byPort.find(p.dstPort);
      if (it == f.byPort.end() || p.dst != f.client) return;
      auto& s = f.byFlow[it->second];
      const flowKey k = s.key;
      track(f, s, p, now);
      lk.unlock();
      if (Rewrite(pkt, k.dst, k.src)) writePacket(pkt);
      return;
    }
    const flowKey k{AddrPort(p.src, p.srcPort), AddrPort(p.dst, p.dstPort)};
    auto it = f.byFlow.find(k);
    // A new connection on the ports of one that has ended gets a fresh listener side.
    if (it != f.byFlow.end() && it->second.fins >= 2 && (p.tcpFlags & (kTCPSyn | kTCPAck)) == kTCPSyn) {
      f.byPort.erase(it->second.natPort);
      f.byFlow.erase(it);
      it = f.byFlow.end();
    }
    if (it == f.byFlow.end()) {
      if ((p.tcpFlags & (kTCPSyn | kTCPRst)) != kTCPSyn) return;
      const auto port = allocPort(f);
      if (!port) return;
      it = f.byFlow.emplace(k, tcpSession{k, *port, now, 0}).first;
      f.byPort[*port] = k;
    }
    const uint16_t natPort = it->second.natPort;
    track(f, it->second, p, now);
    lk.unlock();
    if (Rewrite(pkt, AddrPort(f.client, natPort), AddrPort(f.addr, f.listenPort))) writePacket(pkt);
  }

  // Called under mu_.
  static void track(family& f, tcpSession& s, const Parsed& p, Clock::time_point now) {
    s.last = now;
    if (p.tcpFlags & kTCPFin) ++s.fins;
    if (p.tcpFlags & kTCPRst) s.fins = 2;
    (void)f;
  }

  static std::optional<uint16_t> allocPort(family& f) {
    for (int tries = 0; tries < 55536; ++tries) {
      const uint16_t port = f.nextPort;
      f.nextPort = f.nextPort == 65535 ? 10000 : static_cast<uint16_t>(f.nextPort + 1);
      if (!f.byPort.contains(port)) return port;
    }
    return std::nullopt;
  }

  void sweep() {
    const auto now = Clock::now();
    if (now - lastSweep_ < kSweepEvery) return;
    lastSweep_ = now;
    std::vector<std::shared_ptr<PingRoute>> idle;
    {
      std::lock_guard lk(mu_);
      for (family* f : {&v4_, &v6_}) {
        for (auto it = f->byFlow.begin(); it != f->byFlow.end();) {
          const auto age = now - it->second.last;
          if (age > kTCPIdle || (it->second.fins >= 2 && age > kTCPClosing)) {
            f->byPort.erase(it->second.natPort);
            it = f->byFlow.erase(it);
          } else {
            ++it;
          }
        }
      }
      for (auto it = pings_.begin(); it != pings_.end();) {
        if (now - it->second.last > kPingIdle) {
          if (it->second.route) idle.push_back(it->second.route);
          it = pings_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& r : idle) r->Close();
  }

  void handleUDP(std::span<uint8_t> pkt, const Parsed& p) {
    const size_t len = static_cast<size_t>(pkt[p.l4 + 4] << 8 | pkt[p.l4 + 5]) - 8;
    std::vector<std::byte> payload(len);
    if (len) std::memcpy(payload.data(), pkt.data() + p.payload, len);
    const AddrPort src(p.src, p.srcPort), dst(p.dst, p.dstPort);
    sing::ConnMetadata m{"tun", HostPort(src), HostPort(dst)};
    std::weak_ptr<packetSink> weak = std::static_pointer_cast<packetSink>(shared_from_this());
    sing::WriterFactory writer = [weak, src, dst](net::PacketConnPtr) -> net::PacketConnPtr {
      return std::make_shared<udpWriter>(weak, src, dst);
    };
    o_.Handler->NewPacket(Context::Background(), HostPort(src), std::move(payload), std::move(m), writer);
  }

  void handleEcho(std::span<uint8_t> pkt, const Parsed& p) {
    const flowKey k{AddrPort(p.src, p.icmpId), AddrPort(p.dst, 0)};
    const auto now = Clock::now();
    std::shared_ptr<PingRoute> route;
    bool known = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = pings_.find(k); it != pings_.end()) {
        known = true;
        it->second.last = now;
        route = it->second.route;
      }
    }
    if (!known) {
      auto r = o_.Handler->PrepareConnection("icmp", AddrPort(p.src, 0), AddrPort(p.dst, 0),
                                             std::chrono::seconds(5));
      if (!r) return;
      route = *r;
      {
        std::lock_guard lk(mu_);
        pings_[k] = pingFlow{route, p.icmpId, now};
      }
      if (route) runtime::Spawn(pingReplies(shared_from_this(), route, p.src, p.icmpId));
    }
    if (!route) {
      if (MakeEchoReply(pkt)) writePacket(pkt);
      return;
    }
    const size_t total = p.v6 ? 40 + static_cast<size_t>(pkt[4] << 8 | pkt[5]) : static_cast<size_t>(pkt[2] << 8 | pkt[3]);
    route->Send(pkt.subspan(p.l4, total - p.l4));
  }

  static net::Task<void> pingReplies(std::shared_ptr<systemStack> self, std::shared_ptr<PingRoute> route,
                                     IP client, uint16_t clientId) {
    for (;;) {
      auto r = co_await route->Read();
      if (!r || self->closed_) co_return;
      auto& icmp = *r;
      if (icmp.size() < 8) continue;
      // The kernel set the socket's own identifier; the client expects its own back.
      icmp[4] = static_cast<uint8_t>(clientId >> 8);
      icmp[5] = static_cast<uint8_t>(clientId);
      self->writePacket(BuildICMP(route->Destination(), client, icmp));
    }
  }

  StackOptions o_;
  asio::posix::stream_descriptor in_;
  std::shared_mutex wmu_;
  int wfd_ = -1;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  family v4_;
  family v6_;
  std::map<flowKey, pingFlow> pings_;
  Clock::time_point lastSweep_ = Clock::now();
};

// Owns the shared stack so that its tasks can outlive a call but not the Close.
class stackHandle final : public Stack {
 public:
  explicit stackHandle(std::shared_ptr<systemStack> s) : s_(std::move(s)) {}
  ~stackHandle() override { s_->Close(); }
  Error Start() override { return s_->Start(); }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<systemStack> s_;
};

}  // namespace

Result<StackPtr> NewSystemStack(StackOptions o) {
  return StackPtr(std::make_unique<stackHandle>(std::make_shared<systemStack>(std::move(o))));
}

Error CheckStackKind(std::string_view kind) {
  if (kind == "system") return {};
  return Error("unsupported stack: " + std::string(kind));
}

Result<StackPtr> NewStack(std::string_view kind, StackOptions o) {
  if (auto e = CheckStackKind(kind)) return Fail(e);
  return NewSystemStack(std::move(o));
}

}  // namespace korvel::listener::sing_tun
