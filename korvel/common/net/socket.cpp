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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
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

using Plain = asio::io_context::executor_type;
using Tracked = decltype(asio::prefer(std::declval<Plain>(), asio::execution::outstanding_work.tracked));

// Whether the calling thread runs inside ex, a strand.
bool runningIn(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<Plain>>()) return s->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<Tracked>>()) return s->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

// Whether the running coroutine's caller asked it to stop: what it gets from here on would be thrown away.
bool cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

// One direction (read or write) of a socket: its deadline and the signal that cancels the pending operation.
struct opDir {
  // Set from any thread; the timer that enforces it is armed on the socket's strand.
  std::atomic<Clock::rep> dl{0};
  // Written on the strand and read by deadline setters elsewhere, which leave an idle direction alone: the next
  // operation reads the deadline after marking itself pending, so one of the two sees the other.
  std::atomic<bool> pending{false};
  // The rest belongs to the socket's strand.
  std::optional<asio::steady_timer> timer;
  asio::cancellation_signal sig;
  uint64_t gen = 0;
  bool timedOut = false;

  Deadline deadline() const { return Deadline(Clock::duration(dl.load())); }
  bool expired() const {
    auto t = deadline();
    return t != Deadline{} && t <= Clock::now();
  }
};

// The state of `use`: users of the bare descriptor (Control, the splice and direct calls), Close's mark, the
// mark that the socket's file was let go under its number, and the mark that the Asio socket gave the number up.
constexpr uint32_t kClosed = 1u << 31;
constexpr uint32_t kReleased = 1u << 30;
constexpr uint32_t kEvicted = 1u << 29;
constexpr uint32_t kUsers = kEvicted - 1;

// What a closed socket's number points at until the number itself is closed: an epoll instance, on which every
// socket, splice and read call fails (never a would-block, an end of stream or a write that seems to succeed).
int placeholderFd() {
  static const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  return fd;
}

// Set once the pool is going away at exit (see sockCore::bind): a strand released then would reach into the
// pool's strand service after it is gone, for a socket that a static object held until after the pool.
std::atomic<bool> poolGone{false};
struct poolExitWatch {
  ~poolExitWatch() { poolGone.store(true); }
};

// Keeps ex, never destroyed and still reachable, once the pool has gone.
void keepForever(asio::any_io_executor ex) {
  static std::mutex mu;
  static auto* kept = new std::vector<asio::any_io_executor>;
  std::lock_guard lk(mu);
  kept->push_back(std::move(ex));
}

// State shared by a socket's operations, timers and Close. The Asio socket is not thread-safe: it is touched
// only on the socket's strand, which the first operation fixes (its own strand, or a fresh one when it runs on
// the bare pool). Operations started there run at once, others are carried over to it. Deadlines and Close may
// come from any thread: their marks are atomic, and what they do to the Asio socket and its timers runs on the
// strand. The calls that use the bare descriptor take a use of it, so that Close never hands the number out
// again while one runs: the last of the socket and its users closes it.
struct sockCore : std::enable_shared_from_this<sockCore> {
  explicit sockCore(int f) : fd(f) {}
  virtual ~sockCore() {
    if (bound_.load(std::memory_order_acquire) && poolGone.load()) keepForever(std::move(strand_));
  }

  const int fd;
  std::atomic<uint32_t> use{0};
  opDir rd, wr;

  bool closed() const { return use.load(std::memory_order_acquire) & kClosed; }

  // Takes a use of the descriptor; false once the socket is closed.
  bool acquireFd() {
    auto v = use.load(std::memory_order_relaxed);
    do {
      if (v & kClosed) return false;
    } while (!use.compare_exchange_weak(v, v + 1, std::memory_order_acquire, std::memory_order_relaxed));
    return true;
  }
  void releaseFd() {
    auto prev = use.fetch_sub(1, std::memory_order_acq_rel);
    if ((prev & kUsers) == 1 && (prev & kReleased)) ::close(fd);
  }

  // The socket's strand, fixed now (to ex when it is a strand, to a fresh one otherwise) if no call has yet.
  const asio::any_io_executor& bind(const asio::any_io_executor& ex) {
    if (bound_.load(std::memory_order_acquire)) return strand_;
    std::lock_guard lk(bindMu_);
    if (!bound_.load(std::memory_order_relaxed)) {
      // Made after the pool, so gone before it at exit.
      static poolExitWatch watch;
      (void)watch;
      strand_ = runtime::IsStrand(ex) ? ex : runtime::Strand();
      bound_.store(true, std::memory_order_release);
    }
    return strand_;
  }

  // Once bound (as it is while an operation is pending).
  const asio::any_io_executor& strand() const { return strand_; }

  // Runs fn where it may touch the Asio socket and the timers: at once on the strand, or before any operation
  // when none has fixed one yet; false (fn not run) otherwise.
  template <class Fn>
  bool runHere(Fn& fn) {
    if (!bound_.load(std::memory_order_acquire)) {
      std::unique_lock lk(bindMu_);
      if (!bound_.load(std::memory_order_relaxed)) {
        fn();  // no operation has started, and none starts before this ends
        return true;
      }
    }
    if (!runningIn(strand_)) return false;
    fn();
    return true;
  }

  // Lets the socket's file go at once from any thread while its number stays taken: the number is made to point
  // at the placeholder in one step (dup3), so that what still uses it (the strand's Asio socket, a user of the
  // bare descriptor) meets a failing call instead of a socket opened since under the same number. The file closes
  // as close(2) would close it (its port is free, the peer gets the end or, after SetLingerZero, the reset)
  // unless another owner holds a duplicate of it. Closing the number itself from here instead would let it be
  // handed out again while the strand may still act on it; a shutdown(2) would end a duplicate's traffic too and
  // leave UDP ports and listening ports bound.
  void evict() {
    if (use.fetch_or(kEvicted, std::memory_order_acq_rel) & kEvicted) return;
    int ph = placeholderFd();
    if (ph < 0) {
      ::shutdown(fd, SHUT_RDWR);  // out of descriptors: at least the traffic ends now
      return;
    }
    while (::dup3(ph, fd, O_CLOEXEC) < 0 && (errno == EINTR || errno == EBUSY)) {
    }
  }

  // On the strand (see runHere), once Close has set its mark: ends the pending operations (they fail with
  // bad_descriptor), stops the timers and closes the descriptor, at once unless a user holds it (then the socket's
  // file goes now and the last user closes the number).
  void finish() {
    releaseSock();
    if (rd.timer) rd.timer->cancel();
    if (wr.timer) wr.timer->cancel();
    // No user comes after Close's mark; one that is in a call now keeps the number, not the socket.
    if (use.load(std::memory_order_acquire) & kUsers) evict();
    if ((use.fetch_or(kReleased, std::memory_order_acq_rel) & kUsers) == 0) ::close(fd);
  }

 protected:
  // Deregisters the Asio socket (its pending operations complete with operation_aborted) without closing it.
  virtual void releaseSock() = 0;

 private:
  std::mutex bindMu_;  // taken only until the strand is fixed
  std::atomic<bool> bound_{false};
  asio::any_io_executor strand_;
};

// A use of the descriptor for the length of a call.
struct fdUse {
  sockCore& c;
  bool ok;
  explicit fdUse(sockCore& core) : c(core), ok(core.acquireFd()) {}
  ~fdUse() {
    if (ok) c.releaseFd();
  }
  fdUse(const fdUse&) = delete;
  fdUse& operator=(const fdUse&) = delete;
};

// Any thread, any number of times; the socket's file is let go before this returns. Off the strand the number
// stays taken by the placeholder until the strand, which may be acting on the socket meanwhile, has aborted what
// waits and closed it.
Error closeCore(const std::shared_ptr<sockCore>& core) {
  if (core->use.fetch_or(kClosed, std::memory_order_acq_rel) & kClosed) return {};
  auto fn = [core] { core->finish(); };
  if (core->runHere(fn)) return {};
  core->evict();
  asio::post(core->strand(), std::move(fn));
  return {};
}

Error controlCore(sockCore& core, const std::function<void(int)>& fn) {
  fdUse u(core);
  if (!u.ok) return ErrNetClosing();
  fn(core.fd);
  return {};
}

using Tok = decltype(asio::as_tuple(asio::use_awaitable));
Tok tok = asio::as_tuple(asio::use_awaitable);

bool cancels(asio::cancellation_type t) {
  return (t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
               asio::cancellation_type::total)) != asio::cancellation_type::none;
}

// On the strand: the direction's timer (on the strand as well) ends operation gen when the deadline passes.
void armTimer(const std::shared_ptr<sockCore>& core, opDir& d, uint64_t gen) {
  if (!d.timer) d.timer.emplace(core->strand());
  d.timer->expires_at(d.deadline());
  d.timer->async_wait([w = std::weak_ptr<sockCore>(core), &d, gen](error_code e) {
    if (e) return;
    auto c = w.lock();
    if (!c) return;
    if (d.pending.load(std::memory_order_relaxed) && d.gen == gen && d.expired()) {
      d.timedOut = true;
      d.sig.emit(asio::cancellation_type::total);
    }
  });
}

void setDeadline(const std::shared_ptr<sockCore>& core, opDir& d, Deadline t) {
  d.dl.store(t.time_since_epoch().count());
  // The pending operation (if any) follows the latest deadline, whichever call set it.
  auto fn = [core, &d] {
    if (!d.pending.load(std::memory_order_relaxed) || core->closed()) return;
    auto t = d.deadline();
    if (t == Deadline{}) {
      if (d.timer) d.timer->cancel();
    } else if (t <= Clock::now()) {
      d.timedOut = true;
      d.sig.emit(asio::cancellation_type::total);
    } else {
      armTimer(core, d, d.gen);
    }
  };
  if (core->runHere(fn)) return;
  if (d.pending.load()) asio::post(core->strand(), std::move(fn));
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

// On the strand: starts one operation with the direction's deadline, or ends it at once (closed, deadline
// passed). done(e, n) gets the outcome on the strand: timed_out when the deadline cancelled it, bad_descriptor
// when Close did. Returns the operation's number, 0 when it ended at once.
template <class Start, class Done>
uint64_t beginOp(const std::shared_ptr<sockCore>& core, opDir& d, Start& start, Done done) {
  const auto& own = core->strand();
  error_code early;
  if (core->closed()) {
    early = asio::error::bad_descriptor;
  } else {
    d.pending.store(true);  // before the deadline is read (see opDir::pending)
    if (d.expired()) {
      d.pending.store(false, std::memory_order_relaxed);
      early = asio::error::timed_out;
    }
  }
  if (early) {
    asio::post(own, [done = std::move(done), early]() mutable { done(early, size_t{0}); });
    return 0;
  }
  uint64_t gen = ++d.gen;
  d.timedOut = false;
  if (d.deadline() != Deadline{}) armTimer(core, d, gen);
  start(makeOpHandler(own, d.sig.slot(), [core, &d, gen, done = std::move(done)](error_code e, size_t n) mutable {
    if (d.gen == gen) {
      d.pending.store(false, std::memory_order_relaxed);
      if (d.timer) d.timer->cancel();
    }
    // Close from another thread lets the socket's file go before the strand aborts its operations, so an
    // operation may also end with an error of the placeholder: Close is the cause all the same.
    if (e == asio::error::operation_aborted && d.timedOut) {
      e = asio::error::timed_out;
    } else if (e && core->closed()) {
      e = asio::error::bad_descriptor;
    }
    done(e, n);
  }));
  return gen;
}

// An operation carried to the socket's strand for a caller elsewhere: the caller's handler, kept until the
// outcome is posted back to the caller's executor.
template <class H>
struct carriedOp {
  explicit carriedOp(H h) : handler(std::move(h)) {}
  H handler;
  std::atomic<bool> cancelled{false};  // set on the caller's side
  uint64_t gen = 0;                    // the strand's
};

// Runs one socket operation on the socket's strand with the direction's deadline and the caller's cancellation
// (see beginOp). A caller on another executor has it carried there and its outcome posted back; its
// cancellation follows as a task of the strand that holds the operation's record, so that it stays valid
// whenever it runs.
template <class Start>
Task<std::pair<error_code, size_t>> runOp(std::shared_ptr<sockCore> core, opDir& d, Start start) {
  auto ex = co_await asio::this_coro::executor;
  const auto& own = core->bind(ex);
  if (ex == own) {
    auto init = [core, &d, &start](auto handler) {
      auto outer = asio::get_associated_cancellation_slot(handler);
      uint64_t gen = beginOp(core, d, start, [outer, h = std::move(handler)](error_code e, size_t n) mutable {
        if (outer.is_connected()) outer.clear();
        std::move(h)(e, n);
      });
      if (gen != 0 && outer.is_connected()) {
        // Emitted on this strand, the socket's.
        outer.assign([w = std::weak_ptr<sockCore>(core), &d, gen](asio::cancellation_type t) {
          if (!cancels(t)) return;
          auto c = w.lock();
          if (c && d.pending.load(std::memory_order_relaxed) && d.gen == gen && !c->closed())
            d.sig.emit(asio::cancellation_type::total);
        });
      }
    };
    auto op = asio::async_initiate<Tok, void(error_code, size_t)>(std::move(init), tok);
    auto [e, n] = co_await std::move(op);
    co_return std::pair{e, n};
  }
  auto init = [core, &d, &start, own](auto handler) {
    using Op = carriedOp<decltype(handler)>;
    auto caller = asio::get_associated_executor(handler, runtime::Executor());
    auto outer = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(std::move(handler));
    if (outer.is_connected()) {
      outer.assign([w = std::weak_ptr<Op>(op), core, &d, own](asio::cancellation_type t) {
        if (!cancels(t)) return;
        auto o = w.lock();
        if (!o) return;
        o->cancelled.store(true, std::memory_order_release);
        asio::post(own, [o, core, &d] {
          if (o->gen != 0 && d.pending.load(std::memory_order_relaxed) && d.gen == o->gen && !core->closed())
            d.sig.emit(asio::cancellation_type::total);
        });
      });
    }
    auto back = [op, caller, outer](error_code e, size_t n) {
      asio::post(caller, [op, outer, e, n]() mutable {
        if (outer.is_connected()) outer.clear();
        std::move(op->handler)(e, n);
      });
    };
    asio::post(own, [op, core, &d, &start, back]() mutable {
      if (op->cancelled.load(std::memory_order_acquire)) {
        back(asio::error::operation_aborted, 0);
        return;
      }
      op->gen = beginOp(core, d, start, std::move(back));
    });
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

// An error met by a direct call once Close has set its mark (the call may have reached the placeholder) is Close's.
error_code callError(const sockCore& core, int err) {
  if (core.closed()) return asio::error::bad_descriptor;
  return error_code(err, boost::system::system_category());
}

// One non-blocking splice(2) between the socket of core and a pipe (out of the socket into the pipe when
// `out`), holding a use of the descriptor so that Close cannot hand it to someone else meanwhile; would_block
// when the socket (or the pipe) is not ready.
template <class Core>
spliceResult spliceCall(Core& core, opDir& d, int pipeFd, bool out, size_t n) {
  spliceResult r;
  fdUse u(core);
  if (!u.ok) {
    r.e = asio::error::bad_descriptor;
    return r;
  }
  if (d.expired()) {
    r.e = asio::error::timed_out;
    return r;
  }
  if (!core.nonBlocking.load(std::memory_order_acquire)) {
    // The splice calls must not wait in the kernel. Asio keeps its own sockets non-blocking once it has used
    // them, so setting the flag behind its back changes nothing it relies on.
    int fl = ::fcntl(core.fd, F_GETFL);
    if (fl < 0 || ((fl & O_NONBLOCK) == 0 && ::fcntl(core.fd, F_SETFL, fl | O_NONBLOCK) != 0)) {
      r.e = callError(core, errno);
      return r;
    }
    core.nonBlocking.store(true, std::memory_order_release);
  }
  int from = out ? core.fd : pipeFd, to = out ? pipeFd : core.fd;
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
    r.e = callError(core, err);
  }
  return r;
}

// Whether a caller on ex is off the socket's strand (fixing the strand to ex when nothing has yet).
bool foreign(sockCore& core, const asio::any_io_executor& ex) { return core.bind(ex) != ex; }

// One non-blocking recv (or send, when `out`) on the stream socket's descriptor, from any thread, under a use
// of it: the count, eof for the end of stream, an error; none when the socket is not ready or the direction's
// deadline has passed (the caller goes through the strand, which reports either).
std::optional<std::pair<error_code, size_t>> streamNow(sockCore& core, std::byte* p, size_t n, bool out) {
  fdUse u(core);
  if (!u.ok) return std::pair{error_code(asio::error::bad_descriptor), size_t{0}};
  if ((out ? core.wr : core.rd).expired()) return std::nullopt;
  ssize_t r;
  do {
    r = out ? ::send(core.fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL) : ::recv(core.fd, p, n, MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r > 0) return std::pair{error_code(), static_cast<size_t>(r)};
  if (r == 0) {
    if (out || n == 0) return std::pair{error_code(), size_t{0}};
    return std::pair{error_code(asio::error::eof), size_t{0}};
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return std::pair{callError(core, errno), size_t{0}};
}

struct tcpCore : sockCore {
  explicit tcpCore(tcp::socket s) : sockCore(s.native_handle()), sock(std::move(s)) {}
  void releaseSock() override {
    error_code ec;
    sock.release(ec);
  }
  tcp::socket sock;
  std::atomic<bool> nonBlocking{false};  // switched on by the first splice
};

// Bytes a read got for a caller that was cancelled meanwhile (it lost a race and its result is thrown away);
// the next read, or splice, delivers them first.
struct heldBytes {
  std::vector<std::byte> b;
  size_t off = 0;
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
  ~TcpConn() override {
    Close();
    delete held_.load(std::memory_order_acquire);
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto core = core_;
    // A caller already cancelled takes nothing: bytes handed to it now would be lost.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(mapCode(asio::error::operation_aborted));
    if (auto n = takeHeld(buf.data(), buf.size())) co_return *n;
    // Nothing follows the peer's end of stream. Asio's reactor stops trying reads at once after a read of
    // nothing and waits for a readiness edge that the edge-triggered poller never sends again, so a read
    // after the end would hang: it reports the end without asking the socket.
    if (eof_.load(std::memory_order_acquire))
      co_return Fail(core->closed() ? ErrNetClosing() : mapCode(asio::error::eof));
    if (foreign(*core, co_await asio::this_coro::executor)) {
      // Off the socket's strand (a reader task apart from the one that first used it): bytes already there
      // are taken at once rather than through the strand.
      if (auto r = streamNow(*core, buf.data(), buf.size(), false)) {
        if (r->first == asio::error::eof) eof_.store(true, std::memory_order_release);
        if (r->first) co_return Fail(mapCode(r->first));
        co_return r->second;
      }
    }
    auto [e, n] = co_await runOp(core, core->rd, [&](auto h) {
      core->sock.async_read_some(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
    if (e == asio::error::eof) eof_.store(true, std::memory_order_release);
    if (n > 0 && cancelled(co_await asio::this_coro::cancellation_state)) {
      // The caller lost a race while the bytes were on their way: they stay with the socket.
      hold(buf.first(n));
      co_return Fail(mapCode(asio::error::operation_aborted));
    }
    if (e && n == 0) co_return Fail(mapCode(e));
    co_return n;
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    auto core = core_;
    size_t off = 0;
    if (foreign(*core, co_await asio::this_coro::executor)) {
      // Off the socket's strand: what the socket takes at once goes without a trip through the strand.
      while (off < buf.size()) {
        auto r = streamNow(*core, const_cast<std::byte*>(buf.data()) + off, buf.size() - off, true);
        if (!r) break;
        if (r->first) co_return Fail(mapCode(r->first));
        if (r->second == 0) break;
        off += r->second;
      }
      if (off == buf.size() && off > 0) co_return off;
    }
    // One write_some per step, each started on the strand, so that Close never races a continuation.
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
    if (held_.load(std::memory_order_acquire)) {
      // Bytes a cancelled read kept go first, written into the pipe (which has room: the copier's pipes are
      // empty between chunks).
      std::byte tmp[16384];
      auto n = takeHeld(tmp, std::min(max, sizeof tmp));
      if (n) {
        auto w = ::write(pipeIn, tmp, *n);
        if (w == static_cast<ssize_t>(*n)) return *n;
        // The pipe took less: what it did not take goes back in front.
        size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        hold(std::span(tmp + done, *n - done));
        if (done > 0) return done;
        return Fail(ErrorFromErrno(errno));
      }
    }
    if (eof_.load(std::memory_order_acquire))
      return Fail(core_->closed() ? ErrNetClosing() : mapCode(asio::error::eof));
    auto r = spliceCall(*core_, core_->rd, pipeIn, true, max);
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
    auto r = spliceCall(*core_, core_->wr, pipeOut, false, n);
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

  Error Close() override { return closeCore(core_); }

  Error CloseWrite() override {
    fdUse u(*core_);
    if (!u.ok) return ErrNetClosing();
    if (::shutdown(core_->fd, SHUT_WR) != 0) return mapCode(callError(*core_, errno));
    return {};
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

  Error Control(const std::function<void(int)>& fn) override { return controlCore(*core_, fn); }

 private:
  // Reads are one at a time (from whichever task), so the held bytes change hands with the read that finds them.
  std::optional<size_t> takeHeld(std::byte* p, size_t n) {
    if (!held_.load(std::memory_order_acquire)) return std::nullopt;
    auto* h = held_.exchange(nullptr, std::memory_order_acq_rel);
    if (!h) return std::nullopt;
    size_t k = std::min(n, h->b.size() - h->off);
    std::memcpy(p, h->b.data() + h->off, k);
    h->off += k;
    if (h->off < h->b.size()) {
      held_.store(h, std::memory_order_release);
    } else {
      delete h;
    }
    return k;
  }
  // Puts b in front of what is held already.
  void hold(std::span<const std::byte> b) {
    auto* h = held_.exchange(nullptr, std::memory_order_acq_rel);
    auto* n = new heldBytes;
    n->b.assign(b.begin(), b.end());
    if (h) {
      n->b.insert(n->b.end(), h->b.begin() + static_cast<ptrdiff_t>(h->off), h->b.end());
      delete h;
    }
    held_.store(n, std::memory_order_release);
  }

  std::shared_ptr<tcpCore> core_;
  HostPort local_, remote_;
  std::atomic<bool> eof_{false};
  std::atomic<heldBytes*> held_{nullptr};
};

struct udpCore : sockCore {
  explicit udpCore(udp::socket s) : sockCore(s.native_handle()), sock(std::move(s)) {}
  void releaseSock() override {
    error_code ec;
    sock.release(ec);
  }
  udp::socket sock;
  std::atomic<unsigned> eagerReads{0};  // datagrams taken in a row without waiting for readiness
};

// A datagram sent at once when the socket takes it, as Asio's own send would try first, from any thread: the
// writers of a shared socket (the sessions of a NAT entry) then never hop over to its strand. None when the
// socket is full (the caller waits through the strand) or the direction's deadline has passed.
std::optional<std::pair<error_code, size_t>> sendNow(udpCore& core, std::span<const std::byte> buf,
                                                     const udp::endpoint* to) {
  fdUse u(core);
  if (!u.ok) return std::pair{error_code(asio::error::bad_descriptor), size_t{0}};
  if (core.wr.expired()) return std::nullopt;
  ssize_t n;
  do {
    n = to ? ::sendto(core.fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to->data(),
                      static_cast<socklen_t>(to->size()))
           : ::send(core.fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return std::pair{error_code(), static_cast<size_t>(n)};
  if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
  return std::pair{callError(core, errno), size_t{0}};
}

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
    if (auto r = sendNow(*core, buf, nullptr)) {
      if (r->first) co_return Fail(mapCode(r->first));
      co_return r->second;
    }
    auto [e, n] = co_await runOp(core, core->wr, [&](auto h) {
      core->sock.async_send(asio::buffer(buf.data(), buf.size()), std::move(h));
    });
    if (e) co_return Fail(mapCode(e));
    co_return n;
  }
  Error Close() override { return closeCore(core_); }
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
  Error Control(const std::function<void(int)>& fn) override { return controlCore(*core_, fn); }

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
    if (auto r = sendNow(*core, buf, &dest)) {
      if (r->first) co_return Fail(mapCode(r->first));
      co_return r->second;
    }
    auto [e, n] = co_await runOp(core, core->wr, [&](auto h) {
      core->sock.async_send_to(asio::buffer(buf.data(), buf.size()), dest, std::move(h));
    });
    if (e) co_return Fail(mapCode(e));
    co_return n;
  }

  Error Close() override { return closeCore(core_); }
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
  Error Control(const std::function<void(int)>& fn) override { return controlCore(*core_, fn); }

 private:
  // Bounds the reads in a row that do not suspend, so that a reader under a steady stream still lets other
  // work on its thread run.
  static constexpr unsigned kEagerReads = 64;

  // A receive on the bare descriptor under a use of it; none when the socket is closed (also when Close came
  // during the call).
  static std::optional<platform::net::RecvResult> recvNow(udpCore& core, std::span<std::byte> buf) {
    fdUse u(core);
    if (!u.ok) return std::nullopt;
    auto r = platform::net::RecvFrom(core.fd, buf);
    if ((r.err || r.wouldBlock) && core.closed()) return std::nullopt;
    return r;
  }

  // Never takes a datagram for a caller already cancelled (one that lost a race): it stays for the next read.
  Task<platform::net::RecvResult> recvOnce(std::span<std::byte> buf) {
    auto core = core_;
    auto gone = [] {
      platform::net::RecvResult r;
      r.err = mapCode(asio::error::operation_aborted);
      return r;
    };
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return gone();
    // A datagram already queued is taken at once: waiting for readiness first costs a round through the
    // reactor and a thread wake-up per datagram, which caps a one-datagram-per-read reader far below the
    // rate a peer sends at.
    if (!core->rd.expired() && core->eagerReads.load(std::memory_order_relaxed) < kEagerReads) {
      if (auto r = recvNow(*core, buf); r && !r->wouldBlock) {
        core->eagerReads.fetch_add(1, std::memory_order_relaxed);
        co_return *r;
      }
    }
    core->eagerReads.store(0, std::memory_order_relaxed);
    for (;;) {
      auto [e, n] = co_await runOp(
          core, core->rd, [&](auto h) { core->sock.async_wait(udp::socket::wait_read, codeOnly(std::move(h))); });
      (void)n;
      platform::net::RecvResult r;
      if (e) {
        r.err = mapCode(e);
        co_return r;
      }
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return gone();
      auto got = recvNow(*core, buf);
      if (!got) {
        r.err = ErrNetClosing();
        co_return r;
      }
      if (!got->wouldBlock) co_return *got;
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
  Error Close() override { return closeCore(core_); }
  HostPort Addr() const override { return addr_; }
  Error Control(const std::function<void(int)>& fn) override { return controlCore(*core_, fn); }

 private:
  struct acceptCore : sockCore {
    explicit acceptCore(tcp::acceptor a) : sockCore(a.native_handle()), acc(std::move(a)) {}
    void releaseSock() override {
      error_code ec;
      acc.release(ec);
    }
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
