// One of lwIP's TCP connections as a stream, shared by the TUN stack (accepted flows) and the user-space stack
// devices (dials): the state the library's callbacks fill, the registry an owner aborts on close, and the conn.
// Everything that touches a pcb runs under the core lock.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/net/conn.h"
#include "korvel/common/net/deadline/signal.h"

extern "C" {
struct tcp_pcb;
}

namespace korvel::netstack {

using Doorbell = net::deadline::Slot<int>;

// What one TCP connection shares with the library's callbacks. pcb is guarded by the core lock, the rest by mu.
struct TcpState {
  tcp_pcb* pcb = nullptr;
  std::mutex mu;
  std::deque<std::vector<std::byte>> rq;
  size_t off = 0;
  bool eof = false;
  bool dead = false;  // reset or aborted by the library
  int connectErr = 0;  // an lwIP err_t, ERR_OK (0) until the handshake or the connection fails
  bool rRang = false, wRang = false;
  std::shared_ptr<Doorbell> readable = std::make_shared<Doorbell>();
  std::shared_ptr<Doorbell> writable = std::make_shared<Doorbell>();
  // Rung once a dial's handshake ends, either way.
  Chan<int> connected{1};

  void RingRead() { ring(rRang, *readable); }
  void RingWrite() { ring(wRang, *writable); }
  void RingAll() {
    RingRead();
    RingWrite();
  }
  void Clear(bool& rang) {
    std::lock_guard lk(mu);
    rang = false;
  }
  // Under the core lock: the pcb no longer reaches this state.
  void Detach();

 private:
  void ring(bool& rang, Doorbell& d) {
    {
      std::lock_guard lk(mu);
      if (rang) return;
      rang = true;
    }
    d.Put(0);
  }
};

// The open connections of one owner, so that its close can abort them.
struct TcpRegistry {
  std::mutex mu;
  bool closed = false;
  std::set<std::shared_ptr<TcpState>> open;

  // Adds st unless the owner is closed.
  bool Add(const std::shared_ptr<TcpState>& st);
  void Forget(const std::shared_ptr<TcpState>& st);
  // Marks the owner closed and resets every connection still open; takes the core lock itself.
  void AbortAll();
};

// Under the core lock: st receives pcb's data, send-buffer space and errors; Nagle off.
void AttachTcp(tcp_pcb* pcb, TcpState* st);

class TcpConn final : public net::Conn {
 public:
  TcpConn(std::shared_ptr<TcpState> s, std::shared_ptr<TcpRegistry> reg, AddrPort local, AddrPort remote)
      : s_(std::move(s)), reg_(std::move(reg)), local_(std::move(local)), remote_(std::move(remote)) {}
  ~TcpConn() override { Close(); }

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error CloseWrite() override;
  Error Close() override;
  HostPort LocalAddr() const override { return HostPort(local_); }
  HostPort RemoteAddr() const override { return HostPort(remote_); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_.Set(t);
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    writeDeadline_.Set(t);
    return {};
  }

 private:
  // The core lock is only ever held in plain functions, never across a suspension or a coroutine's return.
  void ack(size_t n);
  Result<size_t> take(std::span<std::byte> buf);
  Result<size_t> push(std::span<const std::byte> b);

  std::shared_ptr<TcpState> s_;
  std::shared_ptr<TcpRegistry> reg_;
  AddrPort local_, remote_;
  std::atomic<bool> closed_{false};
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
};

}  // namespace korvel::netstack
