/*
 * Turns datagrams into an ordered connection and back. Incoming ones are decrypted, pass through
 * FEC decoding and enter KCP, where Read collects the result; Write feeds KCP, whose output goes
 * through FEC and encryption into a queue that WriteLoop empties onto the socket. A clock task per
 * session flushes KCP periodically, which also drives resends. mu_ guards the KCP state, and
 * one-slot channels wake waiting readers and writers. A client session has a socket to itself,
 * while the listener sorts one socket's datagrams by source address.
 */
#include "korvel/transport/kcptun/session.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"

namespace korvel::kcptun {
namespace {

using namespace std::chrono_literals;

// The flag is read from bytes 4 and 5, low byte first. A datagram that is too short or has another
// flag is treated as bare KCP by the callers.
bool fecPacket(std::span<const uint8_t> d) {
  if (d.size() < kFecHeader) return false;
  const uint16_t flag = static_cast<uint16_t>(d[4] | d[5] << 8);
  return flag == kTypeData || flag == kTypeParity;
}

// Waits for a signal until the deadline (ns since the clock's epoch, 0 for none): false when it passed.
net::Task<bool> waitSignal(Chan<int>& ch, int64_t dl) {
  if (dl == 0) {
    co_await ch.Recv();
    co_return true;
  }
  auto left = net::Deadline(net::Deadline::duration(dl)) - net::Clock::now();
  if (left <= net::Clock::duration::zero()) co_return false;
  auto r = co_await FirstOf(ch.Recv(), Sleep(left));
  // True says only that a signal came: data, window space, a changed deadline or a close. Read and
  // Write therefore check their state again in a loop.
  co_return r.index() == 0;
}

constexpr size_t kReadBuffer = 65536;

}  // namespace

Session::Session(uint32_t conv, const SessionOptions& o, HostPort remote, HostPort local, OutQueue out)
    : o_(o),
      remote_(std::move(remote)),
      local_(std::move(local)),
      out_(std::move(out)),
      kcp_(conv, [this](std::span<const uint8_t> b) { output(b); }) {
  if (o_.dataShards > 0 && o_.parityShards > 0) {
    enc_.emplace(o_.dataShards, o_.parityShards);
    dec_.emplace(o_.dataShards, o_.parityShards);
  }
  // Comes after the FEC setup because SetMtu subtracts the FEC header only when enc_ exists.
  SetMtu(1350);
}

Session::~Session() {
  readEv_.Close();
  writeEv_.Close();
  stop_.Close();
}

// Cut to 32 bits, so the value wraps about every 49.7 days.
uint32_t Session::now() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(net::Clock::now().time_since_epoch()).count());
}

void Session::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu_);
  kcp_.SetNoDelay(nodelay, interval, resend, nc);
}

void Session::SetWindowSize(int snd, int rcv) {
  std::lock_guard lk(mu_);
  kcp_.SetWndSize(snd, rcv);
}

void Session::SetMtu(int mtu) {
  // The limit applies to the whole datagram, before the headers come off: a request for 9000 is
  // cut to 1500 first and the overheads are then taken from that.
  mtu = std::min(mtu, 1500);
  if (o_.block) mtu -= static_cast<int>(o_.block->Overhead());
  if (enc_) mtu -= static_cast<int>(kFecHeaderPlus2);
  std::lock_guard lk(mu_);
  kcp_.SetMtu(mtu);
}

// Reached from inside Flush with mu_ held, so it must not wait for room in the queue.
void Session::send(std::vector<uint8_t> payload) {
  if (o_.block) payload = o_.block->Seal(payload);
  // A full queue loses the datagram, as a full socket buffer would; KCP sends it again.
  out_.TrySend(Outgoing{std::move(payload), remote_});
}

void Session::output(std::span<const uint8_t> kcp) {
  if (!enc_) {
    send(std::vector<uint8_t>(kcp.begin(), kcp.end()));
    return;
  }
  for (auto& p : enc_->Encode(kcp)) send(std::move(p));
}

// The clock task holds a strong reference, so a started session lives until Close is called, even
// if nobody else keeps it.
void Session::Start() { runtime::Spawn(clock(std::static_pointer_cast<Session>(shared_from_this()))); }

net::Task<void> Session::clock(std::shared_ptr<Session> self) {
  for (;;) {
    uint32_t interval;
    {
      std::lock_guard lk(self->mu_);
      // Read anew each round, so a later SetNoDelay takes effect from the next sleep.
      interval = self->kcp_.Interval();
    }
    auto r = co_await FirstOf(self->stop_.Recv(), Sleep(std::chrono::milliseconds(interval)));
    if (r.index() == 0 || self->closed_.load()) co_return;
    bool writable;
    {
      std::lock_guard lk(self->mu_);
      self->kcp_.Flush(now());
      writable = self->kcp_.WaitSnd() < self->kcp_.SndWnd();
    }
    if (writable) self->writeEv_.TrySend(1);
  }
}

void Session::Input(std::span<uint8_t> d) {
  if (o_.block) {
    std::span<uint8_t> p;
    if (!o_.block->Open(d, &p)) return;
    d = p;
  }
  InputPlain(d);
}

void Session::InputPlain(std::span<const uint8_t> d) {
  bool readable, writable;
  {
    std::lock_guard lk(mu_);
    if (closed_.load()) return;
    // The clock is set first so that KCP handles the segments against the present time rather than
    // that of the last flush.
    kcp_.SetCurrent(now());
    if (dec_ && fecPacket(d)) {
      for (auto& [kcp, regular] : dec_->Decode(d)) kcp_.Input(kcp, regular, ackNoDelay_);
    } else if (d.size() >= kKcpOverhead) {
      kcp_.Input(d, true, ackNoDelay_);
    }
    readable = kcp_.Readable() > 0;
    writable = kcp_.WaitSnd() < kcp_.SndWnd();
  }
  // A full slot means a wake-up is already pending, so a failed TrySend loses nothing.
  if (readable) readEv_.TrySend(1);
  if (writable) writeEv_.TrySend(1);
}

net::Task<Result<size_t>> Session::Read(std::span<std::byte> buf) {
  auto self = shared_from_this();
  if (buf.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Data is looked for before closed_, so what arrived before the close can still be read.
      if (kcp_.Readable() > 0) {
        size_t n = kcp_.Recv(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
        // Several arrivals may have shared one signal; passing it on keeps the next read from
        // sleeping on data already there.
        if (kcp_.Readable() > 0) readEv_.TrySend(1);
        co_return n;
      }
      if (closed_.load()) co_return Fail(ErrClosedPipe());
    }
    if (!co_await waitSignal(readEv_, readDeadline_.load())) co_return Fail(ErrTimeout());
  }
}

net::Task<Result<size_t>> Session::Write(std::span<const std::byte> buf) {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (closed_.load()) co_return Fail(ErrClosedPipe());
      // The window is tested only before sending, so with 127 of 128 segments waiting a large
      // buffer is still taken whole. Success means queued, not acknowledged.
      if (kcp_.WaitSnd() < kcp_.SndWnd()) {
        kcp_.Send(std::span(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
        kcp_.Flush(now());
        co_return buf.size();
      }
    }
    if (!co_await waitSignal(writeEv_, writeDeadline_.load())) co_return Fail(ErrTimeout());
  }
}

Error Session::Close() {
  if (closed_.exchange(true)) return ErrClosedPipe();
  readEv_.Close();
  writeEv_.Close();
  stop_.Close();
  // Runs once, thanks to the exchange above. The listener's hook locks the listener's mu_, so
  // Close must not be called with that mutex held.
  if (onClose_) onClose_();
  return {};
}

Error Session::SetReadDeadline(net::Deadline t) {
  readDeadline_.store(t.time_since_epoch().count());
  // Wakes a waiting Read so that it picks up the new deadline instead of sleeping to the old one.
  readEv_.TrySend(1);
  return {};
}

Error Session::SetWriteDeadline(net::Deadline t) {
  writeDeadline_.store(t.time_since_epoch().count());
  writeEv_.TrySend(1);
  return {};
}

void SetSocketOptions(net::PacketConn& pc, int64_t sockbuf, int64_t dscp) {
  auto* rc = net::Cast<net::RawConn>(&pc);
  if (!rc) return;
  rc->Control([&](int fd) {
    // Bursts of a full window arrive at once: the default buffers would drop most of them.
    if (sockbuf > 0) {
      const int n = static_cast<int>(std::min<int64_t>(sockbuf, 1 << 30));
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    }
    if (dscp > 0) {
      // The six DSCP bits sit above the two ECN bits: 46 becomes 184. Both address families are
      // tried, and results are ignored.
      const int tos = static_cast<int>((dscp & 0x3f) << 2);
      ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
  });
}

net::Task<void> WriteLoop(net::PacketConnPtr pc, OutQueue q) {
  for (;;) {
    auto m = co_await q.Recv();
    if (!m) co_return;
    // The result is dropped on purpose: a failed send counts as a lost datagram, which KCP
    // repeats.
    co_await pc->WriteTo(std::as_bytes(std::span(m->data)), m->to);
  }
}

namespace {
net::Task<void> clientRead(net::PacketConnPtr pc, std::weak_ptr<Session> weak) {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto r = co_await pc->ReadFrom(std::as_writable_bytes(std::span(buf)));
    // The session is held only while a datagram is handled, not during the read.
    auto s = weak.lock();
    if (!s || s->IsClosed()) co_return;
    if (!r) {
      if (r.error().Timeout()) continue;
      s->Close();
      co_return;
    }
    s->Input(std::span(buf).first(r->first));
  }
}
}  // namespace

SessionPtr NewClientSession(net::PacketConnPtr pc, HostPort remote, uint32_t conv, const SessionOptions& o) {
  OutQueue q{4096};
  auto s = std::make_shared<Session>(conv, o, std::move(remote), pc->LocalAddr(), q);
  // Set before the tasks start, so a read that fails at once still closes the queue and the
  // socket. It holds no reference to the session, which would form a cycle.
  s->SetCloseHook([pc, q]() mutable {
    q.Close();
    pc->Close();
  });
  runtime::Spawn(WriteLoop(pc, q));
  runtime::Spawn(clientRead(pc, s));
  s->Start();
  return s;
}

Listener::Listener(net::PacketConnPtr pc, SessionOptions o) : pc_(std::move(pc)), o_(std::move(o)) {}

void Listener::Start() {
  runtime::Spawn(WriteLoop(pc_, out_));
  runtime::Spawn(readLoop(shared_from_this()));
}

net::Task<Result<SessionPtr>> Listener::Accept() {
  auto s = co_await accept_.Recv();
  if (!s) co_return Fail(ErrNetClosing());
  co_return std::move(*s);
}

Error Listener::Close() {
  if (closed_.exchange(true)) return {};
  accept_.Close();
  std::map<std::string, std::weak_ptr<Session>> all;
  {
    std::lock_guard lk(mu_);
    // Emptied first because each session's close hook takes mu_ again and would deadlock under it.
    all.swap(sessions_);
  }
  for (auto& [k, w] : all)
    if (auto s = w.lock()) s->Close();
  out_.Close();
  return {};
}

net::Task<void> Listener::readLoop(std::shared_ptr<Listener> self) {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto r = co_await self->pc_->ReadFrom(std::as_writable_bytes(std::span(buf)));
    // Close leaves the socket open, so the loop notices it once the pending read returns.
    if (self->closed_.load()) co_return;
    if (!r) {
      if (r.error().Timeout()) continue;
      self->Close();
      co_return;
    }
    self->packet(std::span(buf).first(r->first), r->second);
  }
}

void Listener::packet(std::span<uint8_t> d, const HostPort& from) {
  if (o_.block) {
    std::span<uint8_t> p;
    if (!o_.block->Open(d, &p)) return;
    d = p;
  }
  // The conversation of the first segment; parity packets carry none.
  uint32_t conv = 0, sn = 0;
  bool hasConv = false;
  if (o_.dataShards > 0 && o_.parityShards > 0 && fecPacket(d)) {
    // In an FEC data packet the KCP segment starts after the extended header. Parity packets leave
    // hasConv false: they can feed a known session but not open one.
    if ((d[4] | d[5] << 8) == kTypeData && d.size() >= kFecHeaderPlus2 + kKcpOverhead) {
      hasConv = Kcp::Peek(d.subspan(kFecHeaderPlus2), &conv, &sn);
    }
  } else {
    hasConv = Kcp::Peek(d, &conv, &sn);
  }
  const std::string key = from.String();
  SessionPtr s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end()) s = it->second.lock();
  }
  if (s && !s->IsClosed()) {
    if (!hasConv || conv == s->Conv()) {
      s->InputPlain(d);
      return;
    }
    // Another conversation from the same address replaces the old one only from its start.
    if (sn != 0) return;
    s->Close();
  }
  if (!hasConv || closed_.load()) return;
  auto ns = std::make_shared<Session>(conv, o_, from, pc_->LocalAddr(), out_);
  std::weak_ptr<Listener> weak = weak_from_this();
  std::weak_ptr<Session> ws = ns;
  ns->SetCloseHook([weak, key, ws] {
    auto l = weak.lock();
    if (!l) return;
    std::lock_guard lk(l->mu_);
    auto it = l->sessions_.find(key);
    // The address may already belong to a newer session; comparing the pointers keeps an old
    // session's hook from removing its successor.
    if (it != l->sessions_.end() && it->second.lock() == ws.lock()) l->sessions_.erase(it);
  });
  // When 128 sessions already wait to be accepted, the newcomer is dropped before it is started or
  // registered.
  if (!accept_.TrySend(ns)) return;
  {
    std::lock_guard lk(mu_);
    sessions_[key] = ns;
  }
  ns->Start();
  // The datagram that opened the session also carries its first data, so it is fed in as well.
  ns->InputPlain(d);
}

}  // namespace korvel::kcptun
