// g++ 12 reports a false maybe-uninitialized in the first-of race of the connect below.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "korvel/common/net/socket.h"
#include "korvel/common/net/splice.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/log_hook.h"
#include "platform/net/socket.h"

namespace korvel::net {
namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;
using asio::ip::udp;

namespace {

// One direction (read or write) of a socket: its deadline and the signal that cancels the pending operation.
struct opDir {
  Deadline dl{};
  std::optional<asio::steady_timer> timer;
  asio::cancellation_signal sig;
  uint64_t gen = 0;
  bool pending = false;
  bool timedOut = false;
};

// State shared by a socket's operations, timers and Close; every use of the socket is under mu, never
// across a suspension, so Close is safe against concurrent operations.
struct sockCore : std::enable_shared_from_this<sockCore> {
  std::mutex mu;
  bool closed = false;
  opDir rd, wr;
  virtual ~sockCore() = default;
};

using Tok = decltype(asio::as_tuple(asio::use_awaitable));
Tok tok = asio::as_tuple(asio::use_awaitable);

// The timer lives on the executor of the first operation that needed one: the connection's own strand, so that
// its expiry runs beside the connection instead of waking another thread of the pool.
void armLocked(const std::shared_ptr<sockCore>& core, opDir& d, uint64_t gen,
               const asio::any_io_executor& ex = runtime::Executor()) {
  if (!d.timer) d.timer.emplace(ex);
  d.timer->expires_at(d.dl);
  d.timer->async_wait([w = std::weak_ptr<sockCore>(core), &d, gen](error_code e) {
    if (e) return;
    auto c = w.lock();
    if (!c) return;
    std::lock_guard lk(c->mu);
    if (d.pending && d.gen == gen && d.dl != Deadline{} && d.dl <= Clock::now()) {
      d.timedOut = true;
      d.sig.emit(asio::cancellation_type::total);
    }
  });
}

void setDeadline(const std::shared_ptr<sockCore>& core, opDir& d, Deadline t) {
  std::lock_guard lk(core->mu);
  d.dl = t;
  if (!d.pending || core->closed) return;
  if (t == Deadline{}) {
    if (d.timer) d.timer->cancel();
  } else if (t <= Clock::now()) {
    d.timedOut = true;
    d.sig.emit(asio::cancellation_type::total);
  } else {
    armLocked(core, d, d.gen);
  }
}

// The completion of one socket operation, with its executor and cancellation slot. It counts as a
// continuation: the coroutine that started it suspends at once, so an operation that completes at once
// resumes it on the same thread instead of waking another one (a hop per chunk otherwise).
template <class Ex, class Fn>
struct opHandler {
  using executor_type = Ex;
  using cancellation_slot_type = asio::cancellation_slot;
  Ex ex;
  asio::cancellation_slot slot;
  Fn fn;
  executor_type get_executor() const noexcept { return ex; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot; }
  template <class... A>
  void operator()(A&&... a) {
    fn(std::forward<A>(a)...);
  }
  friend bool asio_handler_is_continuation(opHandler*) { return true; }
};
template <class Ex, class Fn>
opHandler<Ex, Fn> makeOpHandler(Ex ex, asio::cancellation_slot slot, Fn fn) {
  return {std::move(ex), slot, std::move(fn)};
}

// Adapts a handler of (error_code, size_t) to an operation completing with (error_code) alone, keeping the
// handler's executor and cancellation slot.
template <class H>
auto codeOnly(H h) {
  auto slot = h.get_cancellation_slot();
  auto ex = h.get_executor();
  return makeOpHandler(ex, slot, [h = std::move(h)](error_code e) mutable { std::move(h)(e, size_t{0}); });
}

// Starts one socket operation under the core's lock with the direction's deadline and the caller's
// cancellation; completes with timed_out when the deadline cancelled it and bad_descriptor when Close did.
template <class Start>
Task<std::pair<error_code, size_t>> runOp(std::shared_ptr<sockCore> core, opDir& d, Start start) {
  auto init = [core, &d, &start](auto handler) {
    auto ex = asio::get_associated_executor(handler, runtime::Executor());
    auto outer = asio::get_associated_cancellation_slot(handler);
    std::unique_lock lk(core->mu);
    error_code early;
    if (core->closed) {
      early = asio::error::bad_descriptor;
    } else if (d.dl != Deadline{} && d.dl <= Clock::now()) {
      early = asio::error::timed_out;
    }
    if (early) {
      lk.unlock();
      asio::post(ex, [h = std::move(handler), early]() mutable { std::move(h)(early, size_t{0}); });
      return;
    }
    uint64_t gen = ++d.gen;
    d.pending = true;
    d.timedOut = false;
    if (d.dl != Deadline{}) armLocked(core, d, gen, ex);
    if (outer.is_connected()) {
      outer.assign([w = std::weak_ptr<sockCore>(core), &d, gen](asio::cancellation_type t) {
        if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                  asio::cancellation_type::total)) == asio::cancellation_type::none)
          return;
        auto c = w.lock();
        if (!c) return;
        std::lock_guard lk(c->mu);
        if (d.pending && d.gen == gen && !c->closed) d.sig.emit(asio::cancellation_type::total);
      });
    }
    auto done = [core, &d, gen, outer, h = std::move(handler)](error_code e, size_t n) mutable {
      {
        std::lock_guard lk(core->mu);
        if (d.gen == gen) {
          d.pending = false;
          if (d.timer) d.timer->cancel();
        }
        if (e == asio::error::operation_aborted) {
          if (d.timedOut) {
            e = asio::error::timed_out;
          } else if (core->closed) {
            e = asio::error::bad_descriptor;
          }
        }
      }
      if (outer.is_connected()) outer.clear();
      std::move(h)(e, n);
    };
    start(makeOpHandler(ex, d.sig.slot(), std::move(done)));
  };
  auto op = asio::async_initiate<Tok, void(error_code, size_t)>(std::move(init), tok);
  auto [e, n] = co_await std::move(op);
  co_return std::pair{e, n};
}

Error mapCode(const error_code& e) {
  if (e == asio::error::bad_descriptor) return ErrNetClosing();
  return ErrorFromCode(e);
}

// The address family of a socket descriptor; the error of getsockname when it has none.
Result<int> familyOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return Fail(ErrorFromErrno(errno));
  return int(ss.ss_family);
}

HostPort fromEndpoint(const asio::ip::address& a, uint16_t port) { return HostPort(IP::FromAsio(a), port); }

template <class Proto>
Result<typename Proto::endpoint> toEndpoint(const HostPort& hp) {
  if (!hp.IsIP()) return Fail(Errorf("dial %s: a domain name needs resolving first", hp.String()));
  return typename Proto::endpoint(hp.Addr().ToAsio(), hp.Port());
}

// Close and Control of the socket-owning connections, over a core with a `sock` member.
template <class Core>
Error closeSock(Core& c) {
  std::lock_guard lk(c.mu);
  if (c.closed) return {};
  c.closed = true;
  error_code ec;
  c.sock.close(ec);
  if (c.rd.timer) c.rd.timer->cancel();
  if (c.wr.timer) c.wr.timer->cancel();
  return {};
}

template <class Core>
Error controlSock(Core& c, const std::function<void(int)>& fn) {
  std::lock_guard lk(c.mu);
  if (c.closed) return ErrNetClosing();
  fn(c.sock.native_handle());
  return {};
}

// Whether SIGPIPE would end the process: splice(2) into a socket whose peer is gone raises it (it has no
// MSG_NOSIGNAL), so it is held blocked around the call unless the process ignores it anyway.
bool sigpipeFatal() {
  static const bool fatal = [] {
    struct sigaction sa {};
    return ::sigaction(SIGPIPE, nullptr, &sa) != 0 || sa.sa_handler != SIG_IGN;
  }();
  return fatal;
}

struct spliceResult {
  ssize_t n = -1;
  error_code e;
};

// One non-blocking splice(2) between the socket of core and a pipe (out of the socket into the pipe when
// `out`), under the core's lock so that Close cannot hand the descriptor to someone else meanwhile; would_block
// when the socket (or the pipe) is not ready.
template <class Core>
spliceResult spliceLocked(Core& core, opDir& d, int pipeFd, bool out, size_t n) {
  spliceResult r;
  std::lock_guard lk(core.mu);
  if (core.closed) {
    r.e = asio::error::bad_descriptor;
    return r;
  }
  if (d.dl != Deadline{} && d.dl <= Clock::now()) {
    r.e = asio::error::timed_out;
    return r;
  }
  if (!core.nonBlocking) {
    // The splice calls must not wait in the kernel: the socket is switched to non-blocking once.
    error_code ec;
    core.sock.non_blocking(true, ec);
    if (ec) {
      r.e = ec;
      return r;
    }
    core.nonBlocking = true;
  }
  int sock = core.sock.native_handle();
  int from = out ? sock : pipeFd, to = out ? pipeFd : sock;
  sigset_t pipeSet, old;
  bool guard = !out && sigpipeFatal();
  if (guard) {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  }
  do {
    r.n = ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (r.n < 0 && errno == EINTR);
  int err = r.n < 0 ? errno : 0;
  if (guard) {
    // A SIGPIPE raised here was not pending before (it would have been delivered): take it back.
    if (err == EPIPE && !sigismember(&old, SIGPIPE)) {
      timespec zero{};
      (void)::sigtimedwait(&pipeSet, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  if (err == EAGAIN || err == EWOULDBLOCK) {
    r.e = asio::error::would_block;
  } else if (err != 0) {
    r.e = error_code(err, boost::system::system_category());
  }
  return r;
}

struct tcpCore : sockCore {
  explicit tcpCore(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool nonBlocking = false;  // switched on by the first splice
};

class TcpConn final : public Conn, public RawConn, public SpliceConn {
 public:
  explicit TcpConn(tcp::socket s) {
    error_code ec;
    auto l = s.local_endpoint(ec);
    if (!ec) local_ = fromEndpoint(l.address(), l.port());
    auto r = s.remote_endpoint(ec);
    if (!ec) remote_ = fromEndpoint(r.address(), r.port());
    s.set_option(tcp::no_delay(true), ec);
    core_ = std::make_shared<tcpCore>(std::move(s));
  }
  ~TcpConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto core = core_;
    // Nothing follows the peer's end of stream. Asio's reactor stops trying reads at once after a read of
    // nothing and waits for a readiness edge that the edge-triggered poller never sends again, so a read
    // after the end would hang: it reports the end without asking the socket.
    if (eof_.load(std::memory_order_acquire)) {
      std::unique_lock lk(core->mu);
      co_return Fail(core->closed ? ErrNetClosing() : mapCode(asio::error::eof));
    }
    auto [e, n] = co_await runOp(core, core->rd, [&](auto h) {
      core->sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
    if (e == asio::error::eof) eof_.store(true, std::memory_order_release);
    if (e && n == 0) co_return Fail(mapCode(e));
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto core = core_;
    size_t off = 0;
    // One write_some per step, each started under the lock, so that Close never races a continuation.
    do {
      auto rest = buf.subspan(off);
      auto [e, n] = co_await runOp(core, core->wr, [&](auto h) {
        core->sock.async_write_some(asio::buffer(rest.data(), rest.size()), std::move(h));
      });
      off += n;
      if (e) co_return Fail(mapCode(e));
    } while (off < buf.size());
    co_return off;
  }

  Result<size_t> SpliceOut(int pipeIn, size_t max, bool& wouldBlock) override {
    wouldBlock = false;
    if (eof_.load(std::memory_order_acquire)) {
      std::unique_lock lk(core_->mu);
      return Fail(core_->closed ? ErrNetClosing() : mapCode(asio::error::eof));
    }
    auto r = spliceLocked(*core_, core_->rd, pipeIn, true, max);
    if (r.n > 0) return static_cast<size_t>(r.n);
    if (r.n == 0 && !r.e) {
      eof_.store(true, std::memory_order_release);
      return Fail(mapCode(asio::error::eof));
    }
    wouldBlock = r.e == asio::error::would_block;
    if (wouldBlock) return size_t{0};
    return Fail(mapCode(r.e));
  }

  Result<size_t> SpliceIn(int pipeOut, size_t n, bool& wouldBlock) override {
    wouldBlock = false;
    auto r = spliceLocked(*core_, core_->wr, pipeOut, false, n);
    if (r.n > 0) return static_cast<size_t>(r.n);
    if (r.n == 0 && !r.e) return Fail(ErrShortWrite());
    wouldBlock = r.e == asio::error::would_block;
    if (wouldBlock) return size_t{0};
    return Fail(mapCode(r.e));
  }

  Task<Error> WaitSplice(bool write) override {
    auto core = core_;
    auto& d = write ? core->wr : core->rd;
    auto w = write ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto [e, n] = co_await runOp(core, d, [&](auto h) { core->sock.async_wait(w, codeOnly(std::move(h))); });
    (void)n;
    co_return e ? mapCode(e) : Error();
  }

  Error Close() override { return closeSock(*core_); }

  Error CloseWrite() override {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return ErrNetClosing();
    error_code ec;
    core_->sock.shutdown(tcp::socket::shutdown_send, ec);
    return ec ? ErrorFromCode(ec) : Error();
  }

  HostPort LocalAddr() const override { return local_; }
  HostPort RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline t) override {
    setDeadline(core_, core_->rd, t);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    setDeadline(core_, core_->wr, t);
    return {};
  }

  Error Control(const std::function<void(int)>& fn) override { return controlSock(*core_, fn); }

 private:
  std::shared_ptr<tcpCore> core_;
  HostPort local_, remote_;
  std::atomic<bool> eof_{false};
};

struct udpCore : sockCore {
  explicit udpCore(udp::socket s) : sock(std::move(s)) {}
  udp::socket sock;
  unsigned eagerReads = 0;  // datagrams taken in a row without waiting for readiness
};

// A connected UDP socket read and written as a connection: one datagram per read and per write.
class UdpStreamConn final : public Conn, public RawConn {
 public:
  explicit UdpStreamConn(udp::socket s) {
    error_code ec;
    auto l = s.local_endpoint(ec);
    if (!ec) local_ = fromEndpoint(l.address(), l.port());
    auto r = s.remote_endpoint(ec);
    if (!ec) remote_ = fromEndpoint(r.address(), r.port());
    core_ = std::make_shared<udpCore>(std::move(s));
  }
  ~UdpStreamConn() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto core = core_;
    auto [e, n] = co_await runOp(core, core->rd, [&](auto h) {
      core->sock.async_receive(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
    if (e) co_return Fail(mapCode(e));
    co_return n;
  }
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto core = core_;
    auto [e, n] = co_await runOp(core, core->wr, [&](auto h) {
      core->sock.async_send(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
    if (e) co_return Fail(mapCode(e));
    co_return n;
  }
  Error Close() override { return closeSock(*core_); }
  HostPort LocalAddr() const override { return local_; }
  HostPort RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline t) override {
    setDeadline(core_, core_->rd, t);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    setDeadline(core_, core_->wr, t);
    return {};
  }
  Error Control(const std::function<void(int)>& fn) override { return controlSock(*core_, fn); }

 private:
  std::shared_ptr<udpCore> core_;
  HostPort local_, remote_;
};

class UdpConn final : public EnhancePacketConn, public RawConn {
 public:
  explicit UdpConn(udp::socket s) {
    error_code ec;
    auto l = s.local_endpoint(ec);
    if (!ec) local_ = fromEndpoint(l.address(), l.port());
    core_ = std::make_shared<udpCore>(std::move(s));
  }
  ~UdpConn() override { Close(); }

  Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      auto r = co_await recvOnce(buf);
      if (r.err) co_return Fail(r.err);
      if (r.truncated) co_return Fail(Errorf("read udp: datagram from %s is larger than %d bytes", r.from.String(),
                                            buf.size()));
      co_return std::pair{r.n, r.from};
    }
  }

  // Waits for readability without a receive call, then receives into a pooled block; a wake-up with nothing
  // to receive waits again. Oversized datagrams are dropped, never handed on cut short.
  Task<PacketRead> WaitReadFrom() override {
    PacketRead out;
    for (;;) {
      auto b = pool::Get(static_cast<ptrdiff_t>(pool::DatagramBufferSize));
      auto r = co_await recvOnce(b.Bytes());
      if (r.err) {
        out.err = r.err;
        co_return out;
      }
      if (r.truncated) {
        DebugLog(Sprintf("drop udp datagram from %s: larger than %d bytes", r.from.String(),
                         pool::DatagramBufferSize));
        continue;
      }
      out.addr = std::move(r.from);
      if (r.n > 0) {
        out.data = std::span(b.data(), r.n);
        out.put = PutFunc::ForBlock(std::move(b));
      }
      co_return out;
    }
  }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    auto ep = toEndpoint<udp>(to);
    if (!ep) co_return Fail(ep.error());
    auto core = core_;
    auto dest = *ep;
    auto [e, n] = co_await runOp(core, core->wr, [&](auto h) {
      core->sock.async_send_to(asio::buffer(buf.data(), buf.size()), dest, std::move(h));
    });
    if (e) co_return Fail(mapCode(e));
    co_return n;
  }

  Error Close() override { return closeSock(*core_); }
  HostPort LocalAddr() const override { return local_; }
  Error SetReadDeadline(Deadline t) override {
    setDeadline(core_, core_->rd, t);
    return {};
  }
  Error SetWriteDeadline(Deadline t) override {
    setDeadline(core_, core_->wr, t);
    return {};
  }
  bool ReaderReplaceable() const override { return false; }
  Error Control(const std::function<void(int)>& fn) override { return controlSock(*core_, fn); }

 private:
  // Bounds the reads in a row that do not suspend, so that a reader under a steady stream still lets other
  // work on its thread run.
  static constexpr unsigned kEagerReads = 64;

  Task<platform::net::RecvResult> recvOnce(std::span<std::byte> buf) {
    auto core = core_;
    {
      // A datagram already queued is taken at once: waiting for readiness first costs a round through the
      // reactor and a thread wake-up per datagram, which caps a one-datagram-per-read reader far below the
      // rate a peer sends at.
      std::lock_guard lk(core->mu);
      if (!core->closed && (core->rd.dl == Deadline{} || core->rd.dl > Clock::now()) &&
          core->eagerReads < kEagerReads) {
        auto r = platform::net::RecvFrom(core->sock.native_handle(), buf);
        if (!r.wouldBlock) {
          ++core->eagerReads;
          co_return r;
        }
      }
      core->eagerReads = 0;
    }
    for (;;) {
      auto [e, n] = co_await runOp(
          core, core->rd, [&](auto h) { core->sock.async_wait(udp::socket::wait_read, codeOnly(std::move(h))); });
      (void)n;
      platform::net::RecvResult r;
      if (e) {
        r.err = mapCode(e);
        co_return r;
      }
      {
        std::lock_guard lk(core->mu);
        if (core->closed) {
          r.err = ErrNetClosing();
        } else {
          r = platform::net::RecvFrom(core->sock.native_handle(), buf);
        }
      }
      if (!r.wouldBlock) co_return r;
    }
  }

  std::shared_ptr<udpCore> core_;
  HostPort local_;
};

class TcpListener final : public Listener, public RawConn {
 public:
  explicit TcpListener(tcp::acceptor a) {
    error_code ec;
    auto l = a.local_endpoint(ec);
    if (!ec) addr_ = fromEndpoint(l.address(), l.port());
    core_ = std::make_shared<acceptCore>(std::move(a));
  }
  ~TcpListener() override { Close(); }

  Task<Result<ConnPtr>> Accept() override {
    auto core = core_;
    tcp::socket peer(runtime::Executor());
    auto [e, n] = co_await runOp(core, core->rd,
                                 [&](auto h) { core->acc.async_accept(peer, codeOnly(std::move(h))); });
    (void)n;
    if (e) co_return Fail(mapCode(e));
    co_return std::make_shared<TcpConn>(std::move(peer));
  }
  Error Close() override {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return {};
    core_->closed = true;
    error_code ec;
    core_->acc.close(ec);
    return {};
  }
  HostPort Addr() const override { return addr_; }
  Error Control(const std::function<void(int)>& fn) override {
    std::lock_guard lk(core_->mu);
    if (core_->closed) return ErrNetClosing();
    fn(core_->acc.native_handle());
    return {};
  }

 private:
  struct acceptCore : sockCore {
    explicit acceptCore(tcp::acceptor a) : acc(std::move(a)) {}
    tcp::acceptor acc;
  };
  std::shared_ptr<acceptCore> core_;
  HostPort addr_;
};

}  // namespace

Task<Result<ConnPtr>> DialTCP(const HostPort& addr) {
  auto ep = toEndpoint<tcp>(addr);
  if (!ep) co_return Fail(ep.error());
  tcp::socket s(runtime::Executor());
  auto [e] = co_await s.async_connect(*ep, asio::as_tuple(asio::use_awaitable));
  if (e) co_return Fail(Errorf("dial tcp %s: %w", addr.String(), ErrorFromCode(e)));
  co_return std::make_shared<TcpConn>(std::move(s));
}

Result<ConnPtr> NewTCPConn(int fd) {
  auto fam = familyOf(fd);
  error_code ec;
  tcp::socket s(runtime::Executor());
  if (fam) s.assign(*fam == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!fam || ec) {
    ::close(fd);
    return Fail(Errorf("tcp socket: %w", fam ? ErrorFromCode(ec) : fam.error()));
  }
  return std::make_shared<TcpConn>(std::move(s));
}

namespace {
Task<Result<int>> connectOp(tcp::socket& s, tcp::endpoint ep) {
  auto [e] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (e) co_return Fail(ErrorFromCode(e));
  co_return 0;
}
}  // namespace

Task<Result<ConnPtr>> ConnectTCP(ContextPtr ctx, int fd, const HostPort& addr) {
  auto ep = toEndpoint<tcp>(addr);
  if (!ep) {
    ::close(fd);
    co_return Fail(ep.error());
  }
  error_code ec;
  tcp::socket s(runtime::Executor());
  s.assign(ep->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return Fail(ErrorFromCode(ec));
  }
  // The socket outlives the race: a connect cancelled by the context has ended when WithContext returns.
  auto op = connectOp(s, *ep);
  auto r = co_await WithContext(std::move(op), std::move(ctx));
  if (!r) co_return Fail(r.error());
  co_return std::make_shared<TcpConn>(std::move(s));
}

Result<ConnPtr> ConnectUDP(int fd, const HostPort& addr) {
  auto ep = toEndpoint<udp>(addr);
  if (!ep) {
    ::close(fd);
    return Fail(ep.error());
  }
  error_code ec;
  udp::socket s(runtime::Executor());
  s.assign(ep->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Fail(ErrorFromCode(ec));
  }
  s.connect(*ep, ec);
  if (ec) return Fail(ErrorFromCode(ec));
  return std::make_shared<UdpStreamConn>(std::move(s));
}

Result<ListenerPtr> ListenTCP(const HostPort& addr) {
  auto ep = toEndpoint<tcp>(addr);
  if (!ep) return Fail(ep.error());
  error_code ec;
  tcp::acceptor a(runtime::Executor());
  a.open(ep->protocol(), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(*ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Errorf("listen tcp %s: %w", addr.String(), ErrorFromCode(ec)));
  return std::make_shared<TcpListener>(std::move(a));
}

Result<ListenerPtr> NewTCPListener(int fd) {
  auto fam = familyOf(fd);
  error_code ec;
  tcp::acceptor a(runtime::Executor());
  if (fam) a.assign(*fam == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (!fam || ec) {
    ::close(fd);
    return Fail(Errorf("tcp listener: %w", fam ? ErrorFromCode(ec) : fam.error()));
  }
  return std::make_shared<TcpListener>(std::move(a));
}

Result<EnhancePacketConnPtr> ListenUDP(const HostPort& addr) {
  auto ep = toEndpoint<udp>(addr);
  if (!ep) return Fail(ep.error());
  error_code ec;
  udp::socket s(runtime::Executor());
  s.open(ep->protocol(), ec);
  if (!ec) s.bind(*ep, ec);
  if (ec) return Fail(Errorf("listen udp %s: %w", addr.String(), ErrorFromCode(ec)));
  return std::make_shared<UdpConn>(std::move(s));
}

Result<EnhancePacketConnPtr> NewUDPConn(int fd) {
  auto fam = familyOf(fd);
  error_code ec;
  udp::socket s(runtime::Executor());
  if (fam) s.assign(*fam == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  if (!fam || ec) {
    ::close(fd);
    return Fail(Errorf("udp socket: %w", fam ? ErrorFromCode(ec) : fam.error()));
  }
  return std::make_shared<UdpConn>(std::move(s));
}

Task<Result<std::pair<ConnPtr, ConnPtr>>> LoopbackPair() {
  auto l = ListenTCP(HostPort(IP::V4(127, 0, 0, 1), 0));
  if (!l) co_return Fail(l.error());
  auto c = co_await DialTCP((*l)->Addr());
  if (!c) co_return Fail(c.error());
  auto s = co_await (*l)->Accept();
  (*l)->Close();
  if (!s) co_return Fail(s.error());
  co_return std::pair{*c, *s};
}

Error SetLingerZero(Conn& c) {
  auto* raw = dynamic_cast<RawConn*>(&c);
  if (!raw) return Error("set linger: not a socket");
  Error err;
  auto e = raw->Control([&](int fd) {
    linger l{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0) err = ErrorFromErrno(errno);
  });
  return e ? e : err;
}

}  // namespace korvel::net
