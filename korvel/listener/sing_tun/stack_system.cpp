/*
 * Runs the packet loop of a TUN device and the transports that need no user-space stack: TCP
 * through kernel listeners and UDP straight off the device. Start duplicates the device's
 * descriptor, starts both engines and spawns the loop, which parses each packet and passes it to
 * an engine or to the echo handling. natTable ties the halves of a TCP flow together: the loop
 * records the flow at its SYN, and the accept loop finds it by the peer's port to learn the real
 * destination. Expiry has no timer and rides on arriving packets.
 */
#include <cerrno>
#include <cstring>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/listener/sing_tun/ping.h"
#include "korvel/listener/sing_tun/stack_base.h"
#include "korvel/log/log.h"

namespace korvel::listener::sing_tun {

namespace asio = boost::asio;

namespace stackdetail {

// Adds one to the 16-byte form from the last byte up, carrying for as long as a byte wraps to
// zero: an address ending in 1, 255 is followed by one ending in 2, 0.
IP nextAddr(const IP& ip) {
  auto b = ip.As16();
  for (int i = 15; i >= 0; --i) {
    if (++b[i] != 0) break;
  }
  IP n = IP::V6(b);
  return ip.Is4() ? n.Unmap() : n;
}

namespace {

// Applies to flows never seen to end; any packet in either direction restarts the hour.
constexpr auto kTCPIdle = std::chrono::hours(1);
// An ended flow keeps its entry this long so that late ACKs and repeated FINs are still rewritten.
constexpr auto kTCPClosing = std::chrono::seconds(60);
constexpr auto kPingIdle = std::chrono::seconds(60);
constexpr auto kSweepEvery = std::chrono::seconds(10);
// How long Close waits for the read loop to let go of the device.
constexpr auto kLoopStopWait = std::chrono::seconds(5);
// The stack whose read loop is handling a packet on this thread: its Close cannot wait for the loop.
thread_local const void* loopThreadStack = nullptr;

}  // namespace

// ---- natTable

void natTable::Setup(bool v6, const IP& addr, const IP& client, uint16_t listenPort) {
  // A family that is never set up stays off, and Forward, Reverse and FlowOf refuse it. Engines
  // call this before the read loop starts.
  std::lock_guard lk(mu_);
  family& f = v6 ? v6_ : v4_;
  f.on = true;
  f.addr = addr;
  f.client = client;
  f.listenPort = listenPort;
}

bool natTable::Enabled(bool v6) const {
  std::lock_guard lk(mu_);
  return (v6 ? v6_ : v4_).on;
}

bool natTable::FromListener(const Parsed& p) const {
  std::lock_guard lk(mu_);
  const family& f = p.v6 ? v6_ : v4_;
  return f.on && p.src == f.addr && p.srcPort == f.listenPort;
}

// Called with mu_ held, from both Forward and Reverse, so one FIN from each side brings fins to 2,
// the mark of an ended flow. A reset sets that mark at once.
void natTable::track(session& s, const Parsed& p, Clock::time_point now) const {
  s.last = now;
  if (!tcp_) return;
  if (p.tcpFlags & kTCPFin) ++s.fins;
  if (p.tcpFlags & kTCPRst) s.fins = 2;
}

// Tries each of the 55536 ports from 10000 to 65535 once, going on from the last one handed out,
// so a freed port is not reused at once. None means all are taken. The caller holds mu_ and must
// enter the port in byPort itself.
std::optional<uint16_t> natTable::allocPort(family& f) {
  for (int tries = 0; tries < 55536; ++tries) {
    const uint16_t port = f.nextPort;
    f.nextPort = f.nextPort == 65535 ? 10000 : static_cast<uint16_t>(f.nextPort + 1);
    if (!f.byPort.contains(port)) return port;
  }
  return std::nullopt;
}

// Finds or creates the client's flow and rewrites the packet towards the listener. For example,
// the first flow, from client port 5000 to port 443 with the listener on 40000, leaves here as
// port 10000 to port 40000, and the pair 5000 and 443 is kept under 10000.
bool natTable::Forward(std::span<uint8_t> pkt, const Parsed& p) {
  const auto now = Clock::now();
  std::unique_lock lk(mu_);
  family& f = p.v6 ? v6_ : v4_;
  if (!f.on) return false;
  const flowKey k{AddrPort(p.src, p.srcPort), AddrPort(p.dst, p.dstPort)};
  auto it = f.byFlow.find(k);
  // A new connection on the ports of one that has ended gets a fresh listener side.
  if (tcp_ && it != f.byFlow.end() && it->second.fins >= 2 && (p.tcpFlags & (kTCPSyn | kTCPAck)) == kTCPSyn) {
    // Both maps lose the flow together. With byPort left behind, the old port would stay taken and
    // its late packets would resolve to the new connection, whose key is the same.
    f.byPort.erase(it->second.natPort);
    f.byFlow.erase(it);
    it = f.byFlow.end();
  }
  if (it == f.byFlow.end()) {
    // For TCP only a SYN without RST opens a flow: flags 0x02 pass, while a plain ACK, 0x10, masks
    // to 0 and is dropped. UDP opens one with any datagram.
    if (tcp_ && (p.tcpFlags & (kTCPSyn | kTCPRst)) != kTCPSyn) return false;
    const auto port = allocPort(f);
    if (!port) return false;
    it = f.byFlow.emplace(k, session{k, *port, now, 0}).first;
    f.byPort[*port] = k;
  }
  // Copied out under the lock, because a sweep or a new SYN may erase the entry once it is
  // released. The checksum work in Rewrite then runs without holding up other threads.
  const uint16_t natPort = it->second.natPort;
  track(it->second, p, now);
  const AddrPort src(f.client, natPort), dst(f.addr, f.listenPort);
  lk.unlock();
  return Rewrite(pkt, src, dst);
}

// The destination port alone names the flow here, as each flow has a port of its own within its
// family. The packet then goes to the original client.
bool natTable::Reverse(std::span<uint8_t> pkt, const Parsed& p, const std::optional<AddrPort>& from) {
  const auto now = Clock::now();
  std::unique_lock lk(mu_);
  family& f = p.v6 ? v6_ : v4_;
  if (!f.on || p.dst != f.client) return false;
  auto it = f.byPort.find(p.dstPort);
  if (it == f.byPort.end()) return false;
  // byPort and byFlow change together under mu_, so the key is present and the subscript does not
  // create an empty session.
  auto& s = f.byFlow[it->second];
  const flowKey k = s.key;
  track(s, p, now);
  lk.unlock();
  AddrPort src = k.dst;
  // One packet cannot mix families, so a source of the other family is ignored and the flow's
  // destination stays.
  if (from && from->Addr().Unmap().Is6() == k.src.Addr().Unmap().Is6()) src = AddrPort(from->Addr().Unmap(), from->Port());
  return Rewrite(pkt, src, k.src);
}

std::optional<flowKey> natTable::FlowOf(bool v6, const IP& client, uint16_t natPort) {
  std::lock_guard lk(mu_);
  family& f = v6 ? v6_ : v4_;
  // The peer address is unmapped because a socket may report an IPv4 peer in IPv6 form.
  if (!f.on || client.Unmap() != f.client) return std::nullopt;
  auto it = f.byPort.find(natPort);
  if (it == f.byPort.end()) return std::nullopt;
  return it->second;
}

void natTable::Sweep(Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (family* f : {&v4_, &v6_}) {
    for (auto it = f->byFlow.begin(); it != f->byFlow.end();) {
      const auto age = now - it->second.last;
      // An open TCP flow goes after more than an hour of silence and an ended one after more than
      // 60 seconds; a UDP flow goes by its own limit.
      const bool idle = tcp_ ? (age > kTCPIdle || (it->second.fins >= 2 && age > kTCPClosing)) : age > udpIdle_;
      if (idle) {
        f->byPort.erase(it->second.natPort);
        it = f->byFlow.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// ---- the machine's own TCP

namespace {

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
  // The zeroed structure leaves the port at 0, so the kernel picks a free one; start reads it back
  // from the listener for the table.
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

// TCP ends in the machine's stack: each flow is rewritten to a listener on the TUN address, and the machine's
// answers, which come back through the device, are rewritten to the client.
class kernelTCP final : public engine {
 public:
  explicit kernelTCP(stackBase& s) : s_(s) {}

  Error start() override {
    const auto& d = s_.options().DeviceOptions;
    for (const auto* list : {&d.Inet4Address, &d.Inet6Address}) {
      if (list->empty()) continue;
      // Only the first address of each family gets a listener. The address after it plays the
      // client, so it has to route into the device, or the kernel's answers would never come back
      // to the read loop.
      const IP addr = (*list)[0].Addr().Unmap();
      auto l = listenOn(addr);
      if (!l) return Error::Wrap("system stack: listen on " + addr.String() + ": " + l.error().Text(), {l.error()});
      auto& side = addr.Is4() ? v4_ : v6_;
      side = *l;
      nat_.Setup(addr.Is6(), addr, nextAddr(addr), side->Addr().Port());
    }
    // Spawned only after both families are listening, so a failure on the second one returns with
    // no accept loop running.
    for (auto* l : {&v4_, &v6_}) {
      if (*l) runtime::Spawn(acceptLoop(s_.shared_from_this(), *l, this));
    }
    return {};
  }

  void input(std::span<uint8_t> pkt, const Parsed& p) override {
    // Client packets and the kernel's answers are read from the same device, and the source tells
    // them apart. Either way the rewritten packet goes back into the device, where the kernel
    // routes it on to the listener or the client.
    const bool ok = nat_.FromListener(p) ? nat_.Reverse(pkt, p) : nat_.Forward(pkt, p);
    if (ok) s_.writePacket(pkt);
  }

  void sweep(Clock::time_point now) override { nat_.Sweep(now); }

  void close() override {
    for (auto* l : {&v4_, &v6_}) {
      if (*l) (*l)->Close();
    }
  }

 private:
  // e stays valid because self keeps the stack alive, and the stack owns the engine.
  static net::Task<void> acceptLoop(std::shared_ptr<stackBase> self, net::ListenerPtr l, kernelTCP* e) {
    while (!self->sinkClosed()) {
      auto c = co_await l->Accept();
      if (!c) break;
      net::ConnPtr conn = *c;
      const HostPort remote = conn->RemoteAddr();
      // The peer's port is the one Forward gave the flow, which is what leads back to the real
      // destination. A connection made to the listener directly has no flow and is closed.
      auto key = e->nat_.FlowOf(remote.Addr().Unmap().Is6(), remote.Addr(), remote.Port());
      if (!key) {
        conn->Close();
        continue;
      }
      self->serve(std::move(conn), *key);
    }
  }

  stackBase& s_;
  natTable nat_{true, std::chrono::seconds(0)};
  net::ListenerPtr v4_;
  net::ListenerPtr v6_;
};

// Replies of one UDP flow: each datagram goes back to the flow's source from the address the handler names.
class udpWriter final : public net::PacketConn {
 public:
  // Held weakly, so a writer the handler keeps does not prolong the stack's life; writes fail once
  // the stack is gone.
  udpWriter(std::weak_ptr<packetSink> s, AddrPort client, AddrPort local)
      : s_(std::move(s)), client_(std::move(client)), local_(std::move(local)) {}
  // This side only carries replies; the client's datagrams reach the handler through
  // deliverPacket.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(ErrNetClosing());
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& from) override {
    auto s = s_.lock();
    if (!s || s->sinkClosed()) co_return Fail(ErrNetClosing());
    AddrPort src = from.IsIP() ? from.ToAddrPort() : local_;
    // A datagram has one family at both ends, so a source of the other family gives way to the
    // address the client wrote to.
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

// UDP read straight off the device and written back as built datagrams.
class ownUDP final : public engine {
 public:
  explicit ownUDP(stackBase& s) : s_(s) {}
  Error start() override { return {}; }
  void input(std::span<uint8_t> pkt, const Parsed& p) override {
    // The UDP length field counts its own 8-byte header, so a value of 37 means 29 bytes of
    // payload. Bytes after the datagram are left out.
    const size_t len = static_cast<size_t>(pkt[p.l4 + 4] << 8 | pkt[p.l4 + 5]) - 8;
    std::vector<std::byte> payload(len);
    if (len) std::memcpy(payload.data(), pkt.data() + p.payload, len);
    const flowKey k{AddrPort(p.src, p.srcPort), AddrPort(p.dst, p.dstPort)};
    std::weak_ptr<packetSink> weak = std::static_pointer_cast<packetSink>(s_.shared_from_this());
    s_.deliverPacket(k, std::move(payload), [weak, k] { return std::make_shared<udpWriter>(weak, k.src, k.dst); });
  }
  void close() override {}

 private:
  stackBase& s_;
};

}  // namespace

std::unique_ptr<engine> newKernelTCP(stackBase& s) { return std::make_unique<kernelTCP>(s); }
std::unique_ptr<engine> newOwnUDP(stackBase& s) { return std::make_unique<ownUDP>(s); }

// ---- stackBase

stackBase::stackBase(StackOptions o, tcpKind tcp, udpKind udp)
    : o_(std::move(o)), tcpKind_(tcp), udpKind_(udp), strand_(runtime::Strand()), in_(runtime::Executor()) {}

stackBase::~stackBase() { closeWriter(); }

Error stackBase::Start() {
  const int fd = o_.Device ? o_.Device->Fd() : -1;
  if (fd < 0) return Error("tun stack: no device");
  // Reading and writing get a duplicate each, so that each can be closed at its own time without
  // touching the device's own descriptor.
  const int rfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  const int wfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (rfd < 0 || wfd < 0) {
    const int e = errno;
    if (rfd >= 0) ::close(rfd);
    if (wfd >= 0) ::close(wfd);
    return ErrorFromErrno(e);
  }
  {
    std::unique_lock lk(wmu_);
    wfd_ = wfd;
  }
  boost::system::error_code ec;
  in_.assign(rfd, ec);
  // The flag belongs to the open file behind both duplicates, so writes do not block either: what
  // the device cannot take at once is dropped.
  if (!ec) in_.non_blocking(true, ec);
  if (ec) return ErrorFromCode(ec);
  if (tcpKind_ == tcpKind::user || udpKind_ == udpKind::user) {
    auto h = newLwipHost();
    if (!h) return h.error();
    lwip_ = *h;
  }
  tcp_ = tcpKind_ == tcpKind::kernel ? newKernelTCP(*this) : newUserTCP(*this, lwip_);
  udp_ = udpKind_ == udpKind::own ? newOwnUDP(*this) : newUserUDP(*this, lwip_);
  if (auto e = tcp_->start()) return e;
  if (auto e = udp_->start()) return e;
  // Set once nothing can fail any more; it tells Close that there is a loop to stop and wait for.
  loopStarted_ = true;
  runtime::Spawn(strand_, readLoop(shared_from_this()));
  return {};
}

Error stackBase::Close() {
  // Only the first call does the work. A second one returns at once, even if the first is still
  // busy.
  if (closeDone_.exchange(true)) return {};
  closed_ = true;
  if (loopStarted_) {
    // The descriptor is closed on the loop's strand, never under a read the loop has issued; then the loop
    // ends and lets go of the device.
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      boost::system::error_code ec;
      self->in_.close(ec);
    });
    // On the loop's own thread the wait could only time out, because the loop cannot end before
    // this call returns.
    if (loopThreadStack != this) loopDone_.get_future().wait_for(kLoopStopWait);
  } else {
    boost::system::error_code ec;
    in_.close(ec);
  }
  if (tcp_) tcp_->close();
  if (udp_) udp_->close();
  if (lwip_) closeLwipHost(*lwip_);
  // Taken out under the lock and closed outside it. Closing a route makes its pending Read fail,
  // which ends pingReplies.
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

void stackBase::writePacket(std::span<const uint8_t> pkt) {
  // Shared, so several threads may write at once, while closeWriter waits for them. Otherwise the
  // descriptor could be closed in mid-write and its number reused for another file.
  std::shared_lock lk(wmu_);
  if (wfd_ < 0) return;
  (void)!::write(wfd_, pkt.data(), pkt.size());
}

void stackBase::closeWriter() {
  std::unique_lock lk(wmu_);
  if (wfd_ >= 0) ::close(wfd_);
  wfd_ = -1;
}

net::Task<void> stackBase::readLoop(std::shared_ptr<stackBase> self) {
  // One buffer serves every packet, so whatever an engine keeps beyond its input call has to be
  // copied.
  std::vector<uint8_t> buf(65536);
  while (!self->closed_) {
    auto [ec, n] = co_await self->in_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::interrupted || ec == asio::error::would_block) continue;
      break;
    }
    // Set around each packet and not once for the loop, because the coroutine may resume on
    // another thread after each read.
    loopThreadStack = self.get();
    self->handle(std::span<uint8_t>(buf.data(), n));
    loopThreadStack = nullptr;
  }
  boost::system::error_code ec;
  self->in_.close(ec);
  self->loopDone_.set_value();
}

void stackBase::serve(net::ConnPtr conn, const flowKey& key) {
  // The lambda captures nothing and takes its values as parameters: those live in the coroutine's
  // frame, while captures would die with the lambda when serve returns. self keeps the stack alive
  // until the handler is done.
  auto task = [](std::shared_ptr<stackBase> self, net::ConnPtr conn, flowKey key) -> net::Task<void> {
    sing::ConnMetadata m{"tun", HostPort(key.src), HostPort(key.dst)};
    auto ctx = Context::Background();
    if (auto e = co_await self->o_.Handler->NewConnection(ctx, conn, std::move(m))) {
      self->o_.Handler->NewError(ctx, e);
    }
    conn->Close();
  };
  runtime::Spawn(task(shared_from_this(), std::move(conn), key));
}

void stackBase::deliverPacket(const flowKey& key, std::vector<std::byte> payload,
                              std::function<net::PacketConnPtr()> writer) {
  sing::ConnMetadata m{"tun", HostPort(key.src), HostPort(key.dst)};
  // The connection the factory is offered is ignored; replies go through the engine's own writer,
  // built only when the handler asks for it.
  sing::WriterFactory w = [writer = std::move(writer)](net::PacketConnPtr) { return writer(); };
  o_.Handler->NewPacket(Context::Background(), HostPort(key.src), std::move(payload), std::move(m), w);
}

void stackBase::handle(std::span<uint8_t> pkt) {
  auto p = Parse(pkt);
  if (!p) return;
  // Without packets nothing expires, so an idle flow can outlive its limit until the next packet
  // that parses.
  sweep();
  switch (p->proto) {
    case kProtoTCP:
      tcp_->input(pkt, *p);
      break;
    case kProtoUDP:
      udp_->input(pkt, *p);
      break;
    default:
      if (IsEchoRequest(*p)) handleEcho(pkt, *p);
      break;
  }
}

void stackBase::sweep() {
  const auto now = Clock::now();
  // lastSweep_ is touched only on the read loop and needs no lock.
  if (now - lastSweep_ < kSweepEvery) return;
  lastSweep_ = now;
  tcp_->sweep(now);
  udp_->sweep(now);
  std::vector<std::shared_ptr<PingRoute>> idle;
  {
    std::lock_guard lk(mu_);
    for (auto it = pings_.begin(); it != pings_.end();) {
      if (now - it->second.last > kPingIdle) {
        // Collected here and closed after mu_ is released.
        if (it->second.route) idle.push_back(it->second.route);
        it = pings_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : idle) r->Close();
}

void stackBase::handleEcho(std::span<uint8_t> pkt, const Parsed& p) {
  // The echo identifier takes the place of the source port, so two pings from one client to one
  // host with identifiers 7 and 8 are separate flows.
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
    // Asked without holding mu_, as the handler may take its time. A failure drops the request and
    // stores nothing, so the next one asks again; a null route is stored and means the echo is
    // answered here.
    auto r = o_.Handler->PrepareConnection("icmp", AddrPort(p.src, 0), AddrPort(p.dst, 0), std::chrono::seconds(5));
    if (!r) return;
    route = *r;
    {
      std::lock_guard lk(mu_);
      pings_[k] = pingFlow{route, p.icmpId, now};
    }
    // One reader for each route, started with the flow and placed on the route's strand, where
    // Read has to run.
    if (route) runtime::Spawn(route->Strand(), pingReplies(shared_from_this(), route, p.src, p.icmpId));
  }
  if (!route) {
    if (MakeEchoReply(pkt)) writePacket(pkt);
    return;
  }
  // The length comes from the IP header, not from the bytes read. An IPv4 packet of 84 bytes with
  // a 20-byte header gives 64 bytes of ICMP; IPv6 counts only what follows its fixed 40 bytes.
  const size_t total = p.v6 ? 40 + static_cast<size_t>(pkt[4] << 8 | pkt[5]) : static_cast<size_t>(pkt[2] << 8 | pkt[3]);
  route->Send(pkt.subspan(p.l4, total - p.l4));
}

net::Task<void> stackBase::pingReplies(std::shared_ptr<stackBase> self, std::shared_ptr<PingRoute> route, IP client,
                                       uint16_t clientId) {
  for (;;) {
    auto r = co_await route->Read();
    if (!r || self->closed_) co_return;
    auto& icmp = *r;
    // Anything shorter lacks a full echo header, and the identifier bytes written below might not
    // exist.
    if (icmp.size() < 8) continue;
    // The kernel set the socket's own identifier; the client expects its own back.
    icmp[4] = static_cast<uint8_t>(clientId >> 8);
    icmp[5] = static_cast<uint8_t>(clientId);
    // The reply must appear to come from the pinged host, and BuildICMP renews the checksum that
    // the changed identifier has made stale.
    self->writePacket(BuildICMP(route->Destination(), client, icmp));
  }
}

namespace {

// Owns the shared stack so that its tasks can outlive a call but not the Close.
class stackHandle final : public Stack {
 public:
  explicit stackHandle(std::shared_ptr<stackBase> s) : s_(std::move(s)) {}
  // The running tasks hold references to the stack, so dropping this one would not end it; Close
  // stops them.
  ~stackHandle() override { s_->Close(); }
  Error Start() override { return s_->Start(); }
  Error Close() override { return s_->Close(); }

 private:
  std::shared_ptr<stackBase> s_;
};

StackPtr make(StackOptions o, tcpKind t, udpKind u) {
  return StackPtr(std::make_unique<stackHandle>(std::make_shared<stackBase>(std::move(o), t, u)));
}

}  // namespace

}  // namespace stackdetail

using namespace stackdetail;

Result<StackPtr> NewSystemStack(StackOptions o) { return make(std::move(o), tcpKind::kernel, udpKind::own); }

Error CheckStackKind(std::string_view kind) {
  if (kind == "system" || kind == "gvisor" || kind == "mixed") return {};
  return Error("unsupported stack: " + std::string(kind));
}

Result<StackPtr> NewStack(std::string_view kind, StackOptions o) {
  if (auto e = CheckStackKind(kind)) return Fail(e);
  if (kind == "gvisor") return make(std::move(o), tcpKind::user, udpKind::user);
  if (kind == "mixed") return make(std::move(o), tcpKind::kernel, udpKind::user);
  // CheckStackKind has already refused unknown kinds, so only "system" gets here.
  return NewSystemStack(std::move(o));
}

}  // namespace korvel::listener::sing_tun
