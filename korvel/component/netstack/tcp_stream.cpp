/*
 * Bridges lwIP's TCP callbacks and coroutine reads and writes. Received data is queued in TcpState
 * by onRecv, copied out by take and only then acknowledged to the window; writes are copied into
 * lwIP's send buffer, waiting for the sent callback when it is full. A pcb is detached from its
 * state before it is closed or aborted, so late callbacks cannot reach the state.
 */
#include "korvel/component/netstack/tcp_stream.h"

#include <cstring>

#include "korvel/component/netstack/addr.h"
#include "korvel/component/netstack/lwip.h"

extern "C" {
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
}

namespace korvel::netstack {

ip_addr_t ToLwip(const IP& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  const IP u = ip.Unmap();
  if (u.Is4()) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    // Both sides hold the address in network byte order, so the bytes are copied unswapped.
    std::memcpy(&ip_2_ip4(&a)->addr, u.data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, u.data(), 16);
  }
  return a;
}

IP FromLwip(const ip_addr_t* a) {
  if (IP_IS_V6(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
    return IP::V6(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
  return IP::V4(b);
}

// Clears the pcb's callbacks as well as its argument; a second call does nothing.
void TcpState::Detach() {
  if (!pcb) return;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  pcb = nullptr;
}

bool TcpRegistry::Add(const std::shared_ptr<TcpState>& st) {
  std::lock_guard lk(mu);
  if (closed) return false;
  open.insert(st);
  return true;
}

void TcpRegistry::Forget(const std::shared_ptr<TcpState>& st) {
  std::lock_guard lk(mu);
  open.erase(st);
}

void TcpRegistry::AbortAll() {
  std::set<std::shared_ptr<TcpState>> all;
  {
    std::lock_guard lk(mu);
    closed = true;
    // Taken out under mu, then aborted without it, so mu is never held while waiting for the core
    // lock.
    all.swap(open);
  }
  {
    CoreLock lk;
    for (const auto& st : all) {
      if (tcp_pcb* pcb = st->pcb) {
        st->Detach();
        tcp_abort(pcb);
      }
    }
  }
  // Wakes readers, writers and a dial still waiting for its handshake.
  for (const auto& st : all) {
    {
      std::lock_guard lk(st->mu);
      st->dead = true;
    }
    st->RingAll();
    st->connected.TrySend(0);
  }
}

namespace {

err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) {
    if (p) pbuf_free(p);
    tcp_abort(pcb);
    // lwIP must be told that the callback aborted the pcb, or it would go on using freed memory.
    return ERR_ABRT;
  }
  // A null pbuf is the peer's end of stream; data queued earlier is still read first.
  if (!p) {
    {
      std::lock_guard lk(st->mu);
      st->eof = true;
    }
    st->RingRead();
    return ERR_OK;
  }
  std::vector<std::byte> data(p->tot_len);
  pbuf_copy_partial(p, data.data(), p->tot_len, 0);
  pbuf_free(p);
  {
    std::lock_guard lk(st->mu);
    st->rq.push_back(std::move(data));
  }
  st->RingRead();
  return ERR_OK;
}

}  // namespace

void AttachTcp(tcp_pcb* pcb, TcpState* st) {
  st->pcb = pcb;
  tcp_arg(pcb, st);
  tcp_nagle_disable(pcb);
  tcp_recv(pcb, &onRecv);
  tcp_sent(pcb, [](void* arg, tcp_pcb*, u16_t) -> err_t {
    if (arg) static_cast<TcpState*>(arg)->RingWrite();
    return ERR_OK;
  });
  // Registered for resets, timeouts and aborts; the pcb must not be touched here.
  tcp_err(pcb, [](void* arg, err_t err) {
    if (!arg) return;
    auto* s = static_cast<TcpState*>(arg);
    s->pcb = nullptr;  // already freed by the library
    {
      std::lock_guard lk(s->mu);
      s->dead = true;
      // Never left as ERR_OK, so a waiting dial sees a failure.
      s->connectErr = err == ERR_OK ? err_t(ERR_ABRT) : err;
    }
    s->RingAll();
    s->connected.TrySend(0);
  });
}

net::Task<Result<size_t>> TcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    auto n = take(buf);
    if (!n) co_return Fail(n.error());
    if (*n) {
      ack(*n);
      co_return *n;
    }
    auto [st, v] = co_await s_->readable->Take(readDeadline_.Wait());
    if (st == net::deadline::WaitStatus::Fired) co_return Fail(ErrTimeout());
    if (st == net::deadline::WaitStatus::Canceled) co_return Fail(ErrCanceled());
    // Cleared before take runs again, so data arriving in between rings anew.
    s_->Clear(s_->rRang);
  }
}

// Returns only when all of buf is queued in lwIP, not when the peer has it.
net::Task<Result<size_t>> TcpConn::Write(std::span<const std::byte> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto n = push(buf.subspan(done));
    if (!n) co_return Fail(n.error());
    if (*n) {
      done += *n;
      continue;
    }
    auto [st, v] = co_await s_->writable->Take(writeDeadline_.Wait());
    if (st == net::deadline::WaitStatus::Fired) co_return Fail(ErrTimeout());
    if (st == net::deadline::WaitStatus::Canceled) co_return Fail(ErrCanceled());
    s_->Clear(s_->wRang);
  }
  co_return done;
}

Error TcpConn::CloseWrite() {
  CoreLock lk;
  // Shuts down the sending side alone; reading goes on.
  if (s_->pcb) tcp_shutdown(s_->pcb, 0, 1);
  return {};
}

Error TcpConn::Close() {
  {
    CoreLock lk;
    if (closed_.exchange(true)) return {};
    if (tcp_pcb* pcb = s_->pcb) {
      s_->Detach();
      // tcp_close can fail for lack of memory; the abort then frees the pcb.
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
  }
  reg_->Forget(s_);
  s_->RingAll();
  return {};
}

// The window opens only for what was read: a slow reader slows the sender.
void TcpConn::ack(size_t n) {
  CoreLock lk;
  // tcp_recved takes 16 bits, so 100000 bytes go as 65535 and 34465.
  for (size_t left = n; s_->pcb && left;) {
    const auto step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
    tcp_recved(s_->pcb, step);
    left -= step;
  }
}

// What has been received, up to buf's size; 0 when nothing is there yet.
Result<size_t> TcpConn::take(std::span<std::byte> buf) {
  std::lock_guard lk(s_->mu);
  size_t n = 0;
  // With chunks of 1000 and 500 bytes and room for 1200, this copies 1000 and 200 and leaves off
  // at 200 in the second chunk.
  while (!s_->rq.empty() && n < buf.size()) {
    auto& front = s_->rq.front();
    const size_t step = std::min(front.size() - s_->off, buf.size() - n);
    std::memcpy(buf.data() + n, front.data() + s_->off, step);
    n += step;
    s_->off += step;
    if (s_->off == front.size()) {
      s_->rq.pop_front();
      s_->off = 0;
    }
  }
  // Queued data comes before any close, end of stream or reset.
  if (n) return n;
  if (closed_) return Fail(ErrNetClosing());
  if (s_->eof) return Fail(ErrEOF());
  if (s_->dead) return Fail(ErrorFromErrno(ECONNRESET));
  return size_t{0};
}

// Queues what the send buffer takes now; 0 when it is full.
Result<size_t> TcpConn::push(std::span<const std::byte> b) {
  CoreLock lk;
  if (closed_ || !s_->pcb) return Fail(closed_ ? ErrNetClosing() : ErrorFromErrno(EPIPE));
  size_t n = std::min<size_t>({b.size(), tcp_sndbuf(s_->pcb), 0xffff});
  // The copy flag lets the caller reuse its buffer at once. A refused write counts as a full
  // buffer, and Write waits.
  if (n && tcp_write(s_->pcb, b.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) n = 0;
  tcp_output(s_->pcb);
  return n;
}

}  // namespace korvel::netstack
