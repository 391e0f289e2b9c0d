/*
 * Keeps one packet connection alive while the sockets under it are replaced. New opens the first
 * socket and spawns a task that calls Hop after each interval. Every socket gets its own receive
 * task, and all of them feed recvQueue_, so ReadFrom does not notice a hop. WriteTo picks the
 * current socket and server port under connMutex_ and sends after releasing it. Close marks the
 * state closed first, then closes the sockets, and last the two channels that tasks and readers
 * wait on.
 */
#include "korvel/transport/hysteria/conns/udp/hop.h"

#include <sys/socket.h>

#include <charconv>
#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/common/net/socket.h"
#include "korvel/transport/hysteria/conns/udp/obfs.h"

namespace korvel::hysteria::udp {
namespace {

std::mt19937_64& rng() {
  auto& r = ThreadEngine<std::mt19937_64>();
  return r;
}

std::optional<uint16_t> parsePort(std::string_view s) {
  uint16_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses trailing text such as "443x"; a number above 65535 already fails in
  // from_chars. Port 0 passes.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// "443,20002-20000" gives 443, 20000, 20001, 20002. One bad item, such as the empty one after a
// trailing comma, fails the whole text.
Result<std::vector<uint16_t>> parsePorts(std::string_view text) {
  std::vector<uint16_t> ports;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view item = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (item.find('-') == std::string_view::npos) {
      auto p = parsePort(item);
      if (!p) return Fail("invalid port");
      ports.push_back(*p);
    } else {
      size_t dash = item.find('-');
      std::string_view a = item.substr(0, dash), b = item.substr(dash + 1);
      auto pa = parsePort(a);
      // A second dash, as in "1-2-3", makes the range invalid.
      auto pb = b.find('-') == std::string_view::npos ? parsePort(b) : std::nullopt;
      if (!pa || !pb) return Fail("invalid port range");
      uint32_t lo = std::min(*pa, *pb), hi = std::max(*pa, *pb);
      // The counter is 32 bits wide: a 16-bit one would wrap from 65535 to 0 and never leave a
      // range that ends there.
      for (uint32_t p = lo; p <= hi; ++p) ports.push_back(uint16_t(p));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (ports.empty()) return Fail("invalid port");
  return ports;
}

std::chrono::nanoseconds HopInterval::Next() const {
  // The distribution requires its lower bound not to exceed the upper, so a reversed pair falls
  // back to min.
  if (max <= min) return min;
  std::uniform_int_distribution<int64_t> d(min.count(), max.count());
  return std::chrono::nanoseconds(d(rng()));
}

net::Task<Result<std::shared_ptr<ObfsUDPHopClientPacketConn>>> ObfsUDPHopClientPacketConn::New(Options o) {
  // The port text is checked before the address is resolved, so a bad set fails without any
  // network work.
  auto ports = parsePorts(o.ports);
  if (!ports) co_return Fail(ports.error());
  auto resolved = co_await o.dialer->RemoteAddr(o.serverAddr);
  if (!resolved) co_return Fail(resolved.error());
  auto hp = korvel::SplitHostPort(resolved->String());
  if (!hp) co_return Fail(hp.error());
  auto c = std::make_shared<ObfsUDPHopClientPacketConn>();
  c->serverAddr_ = udpHopAddr{o.serverAddr};
  c->resolved_ = *resolved;
  c->serverHostPort_ = HostPort(*resolved);
  // All ports share the address resolved here, and hops do not resolve it again. parsePorts never
  // returns an empty list, so size() - 1 below is a valid index.
  for (uint16_t p : *ports) c->serverAddrs_.emplace_back(resolved->Addr(), p);
  c->addrIndex_ = std::uniform_int_distribution<size_t>(0, c->serverAddrs_.size() - 1)(rng());
  c->hopInterval_ = o.hopInterval;
  c->obfs_ = std::move(o.obfs);
  c->dialer_ = std::move(o.dialer);
  c->ticker_ = o.ticker ? std::move(o.ticker) : Ticker([](std::chrono::nanoseconds d) { return Sleep(d); });
  auto pc = co_await c->dialer_->ListenPacket(*resolved);
  if (!pc) co_return Fail(pc.error());
  c->currentConn_ = c->wrap(std::move(*pc));
  c->startReceive(c->currentConn_);
  // The hop task holds the connection only while it hops.
  std::weak_ptr<ObfsUDPHopClientPacketConn> weak = c;
  // Everything the task needs comes in as parameters, which are copied into the coroutine frame;
  // captures would die with the temporary lambda. Its own copies of the channel and ticker let it
  // wait without touching the connection.
  runtime::Spawn([](std::weak_ptr<ObfsUDPHopClientPacketConn> weak, Chan<int> closed, Ticker ticker,
                    HopInterval every) -> net::Task<void> {
    for (;;) {
      auto r = co_await FirstOf(ticker(every.Next()), closed.Recv());
      // Index 1 means closeChan_ ended the wait before the ticker did.
      if (r.index() == 1 || !std::get<0>(r)) co_return;
      auto self = weak.lock();
      if (!self) co_return;
      co_await self->Hop();
    }
  }(weak, c->closeChan_, c->ticker_, c->hopInterval_));
  co_return c;
}

ObfsUDPHopClientPacketConn::~ObfsUDPHopClientPacketConn() { Close(); }

net::PacketConnPtr ObfsUDPHopClientPacketConn::wrap(net::PacketConnPtr pc) const {
  if (obfs_) return std::make_shared<ObfsUDPConn>(std::move(pc), obfs_);
  return pc;
}

void ObfsUDPHopClientPacketConn::startReceive(net::PacketConnPtr pc) {
  runtime::Spawn([](net::PacketConnPtr pc, Chan<udpPacket> q) -> net::Task<void> {
    std::vector<std::byte> buf(65535);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) co_return;
      // The bytes are copied out because the next read reuses buf.
      udpPacket p{std::vector<std::byte>(buf.begin(), buf.begin() + ptrdiff_t(r->first)), r->second};
      if (q.Closed()) co_return;
      q.TrySend(std::move(p));  // a full queue drops the datagram
    }
  }(std::move(pc), recvQueue_));
}

net::Task<Result<std::pair<size_t, HostPort>>> ObfsUDPHopClientPacketConn::ReadFrom(std::span<std::byte> buf) {
  auto p = co_await recvQueue_.Recv();
  {
    std::shared_lock lk(connMutex_);
    // Datagrams still queued when Close ran are discarded, not delivered.
    if (closed_) p.reset();
  }
  if (!p) co_return Fail(ErrNetClosing());
  // A datagram longer than the caller's buffer is cut, and its tail is lost.
  size_t n = std::min(p->buf.size(), buf.size());
  std::copy_n(p->buf.begin(), n, buf.begin());
  co_return std::make_pair(n, serverHostPort_);
}

net::Task<Result<size_t>> ObfsUDPHopClientPacketConn::WriteTo(std::span<const std::byte> buf, const HostPort&) {
  net::PacketConnPtr pc;
  HostPort to;
  {
    std::shared_lock lk(connMutex_);
    // This check must come before the indexing below, since Close empties serverAddrs_.
    if (closed_) co_return Fail(ErrNetClosing());
    // The copied pointer keeps the socket object alive during the send, so the lock need not be
    // held across the co_await.
    pc = currentConn_;
    to = serverAddrs_[addrIndex_];
  }
  // A hop during the write may close this socket under it: the datagram is then lost, as on the network.
  co_return co_await pc->WriteTo(buf, to);
}

HostPort ObfsUDPHopClientPacketConn::LocalAddr() const {
  std::shared_lock lk(connMutex_);
  return currentConn_ ? currentConn_->LocalAddr() : HostPort();
}

uint16_t ObfsUDPHopClientPacketConn::CurrentServerPort() const {
  std::shared_lock lk(connMutex_);
  return serverAddrs_.empty() ? 0 : serverAddrs_[addrIndex_].Port();
}

namespace {
// The innermost socket's handle, when it has one and nothing wraps it.
net::RawConn* rawOf(const net::PacketConnPtr& pc) {
  if (!pc || pc->Upstream()) return nullptr;
  return dynamic_cast<net::RawConn*>(pc.get());
}
}  // namespace

Error ObfsUDPHopClientPacketConn::applyBuffers(const net::PacketConnPtr& pc, bool read, int size) const {
  // The buffers belong to the socket under the obfuscating layer too: it is the one datagrams queue in.
  auto* raw = pc ? net::Cast<net::RawConn>(pc.get()) : nullptr;
  if (!raw) return {};
  int rc = 0;
  auto e = raw->Control([&](int fd) { rc = ::setsockopt(fd, SOL_SOCKET, read ? SO_RCVBUF : SO_SNDBUF, &size, sizeof size); });
  if (e) return e;
  if (rc != 0) return Error::FromSystem(errno, "setsockopt");
  return {};
}

Error ObfsUDPHopClientPacketConn::SetReadBuffer(int size) {
  std::unique_lock lk(connMutex_);
  // The size is remembered because Hop must apply it to each later socket as well.
  readBufferSize_ = size;
  // The previous socket still receives, so it is resized too, but only the current socket's result
  // is returned.
  if (prevConn_) applyBuffers(prevConn_, true, size);
  return applyBuffers(currentConn_, true, size);
}

Error ObfsUDPHopClientPacketConn::SetWriteBuffer(int size) {
  std::unique_lock lk(connMutex_);
  writeBufferSize_ = size;
  if (prevConn_) applyBuffers(prevConn_, false, size);
  return applyBuffers(currentConn_, false, size);
}

Error ObfsUDPHopClientPacketConn::SyscallConn(const std::function<void(int fd)>& fn) const {
  std::shared_lock lk(connMutex_);
  auto* raw = rawOf(currentConn_);
  if (!raw) return Error("not supported");
  return raw->Control(fn);
}

net::Task<void> ObfsUDPHopClientPacketConn::Hop() {
  {
    std::shared_lock lk(connMutex_);
    if (closed_) co_return;
  }
  // Opened without the lock, because the wait may be long and the mutex must not be held across
  // it.
  auto pc = co_await dialer_->ListenPacket(resolved_);
  if (!pc) co_return;  // the current socket stays
  net::PacketConnPtr fresh = wrap(std::move(*pc)), old;
  {
    std::unique_lock lk(connMutex_);
    // Close may have run during the wait. It could not see the fresh socket, so that one is closed
    // here, and serverAddrs_ is now empty, which would make the draw below underflow.
    if (closed_) {
      lk.unlock();
      fresh->Close();
      co_return;
    }
    // With A as previous and B as current, fresh C makes B previous and C current, and A is closed
    // below. On the first hop there is no A.
    old = std::exchange(prevConn_, currentConn_);
    currentConn_ = fresh;
    // 0 means no size was ever set, and the system default stays.
    if (readBufferSize_ > 0) applyBuffers(fresh, true, readBufferSize_);
    if (writeBufferSize_ > 0) applyBuffers(fresh, false, writeBufferSize_);
    // The draw may return the port already in use.
    addrIndex_ = std::uniform_int_distribution<size_t>(0, serverAddrs_.size() - 1)(rng());
  }
  if (old) old->Close();
  startReceive(fresh);
}

Error ObfsUDPHopClientPacketConn::Close() {
  net::PacketConnPtr prev, cur;
  {
    std::unique_lock lk(connMutex_);
    if (closed_) return {};
    closed_ = true;
    prev = std::exchange(prevConn_, nullptr);
    // currentConn_ stays set, so LocalAddr can still ask it after the close.
    cur = currentConn_;
    serverAddrs_.clear();
  }
  if (prev) prev->Close();
  Error e = cur ? cur->Close() : Error();
  // Closing this channel ends the hop task's wait; closing the queue does the same for a pending
  // ReadFrom.
  closeChan_.Close();
  recvQueue_.Close();
  return e;
}

}  // namespace korvel::hysteria::udp
