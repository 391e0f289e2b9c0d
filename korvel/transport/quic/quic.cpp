#include "korvel/transport/quic/quic.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <list>
#include <set>
#include <mutex>
#include <unordered_map>

#include "korvel/common/base/runtime.h"
#include "korvel/common/base/waiter.h"
#include "korvel/common/net/buffers.h"
#include "korvel/common/net/socket.h"
#include "korvel/constant/features/quic.h"
#include "korvel/transport/quic/protection.h"
#include "korvel/transport/quic/udp_batch.h"

namespace korvel::quic {
namespace asio = boost::asio;

namespace {

using Waiter = detail::Waiter<>;
using Clock = std::chrono::steady_clock;

Time now() { return Clock::now(); }

// The batching socket under pc, with the process's switches: QUICDisableGSO leaves one datagram per call,
// QUICDisableECN unmarked datagrams; with both, the plain packet connection serves.
BatchSocketPtr batchOf(const net::PacketConnPtr& pc) {
  BatchSocket::Options o;
  o.batch = !features::QUICDisableGSO();
  o.ecn = !features::QUICDisableECN();
  if (!o.batch && !o.ecn) return nullptr;
  return BatchSocket::Of(pc, o);
}

// The socket under a layered packet connection (obfuscating, disguising, hopping wrappers) gets the batching
// socket's buffers too: a wrapper that manages its own sockets is asked through SocketBuffers.
void enlargeBuffers(const net::PacketConnPtr& pc) {
  if (auto* s = dynamic_cast<net::SocketBuffers*>(pc.get())) {
    constexpr int kBuffer = 8 << 20;
    s->SetReadBuffer(kBuffer);
    s->SetWriteBuffer(kBuffer);
    return;
  }
  if (auto* raw = net::Cast<net::RawConn>(pc.get())) raw->Control([](int fd) { EnlargeSocketBuffers(fd); });
}

// Datagrams gathered into one flush of the batching socket.
constexpr size_t kFlushDatagrams = 64;
constexpr size_t kFlushBytes = 128 * 1024;
constexpr size_t kInboxLimit = 8192;

// Waiters, each with the check that ends its wait: after a change only those whose check now holds are taken,
// so that a packet does not wake every reader and writer of the connection.
class WaitList {
 public:
  explicit WaitList(std::mutex& mu) : mu_(mu) {}
  // Caller holds the lock; the waiters are completed once it is released.
  std::vector<Waiter::Ptr> Take() {
    std::vector<Waiter::Ptr> all;
    for (auto& e : ws_) all.push_back(std::move(e.w));
    ws_.clear();
    return all;
  }
  // Caller holds the lock: the waiters whose check holds.
  std::vector<Waiter::Ptr> TakeReady() {
    std::vector<Waiter::Ptr> ready;
    for (size_t i = 0; i < ws_.size();) {
      if ((*ws_[i].check)()) {
        ready.push_back(std::move(ws_[i].w));
        ws_[i] = std::move(ws_.back());
        ws_.pop_back();
      } else {
        ++i;
      }
    }
    return ready;
  }
  // Suspends until Wake (or the deadline, or cancellation). check runs under the lock and ends the wait at once
  // when it returns true.
  Task<void> Wait(const std::function<bool()>& check, net::Deadline deadline) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> timer;
    Waiter::Ptr self;
    auto init = [&](auto handler) {
      auto w = Waiter::Make(std::move(handler), [this](const Waiter::Ptr& w) {
        unlink(w);
        w->Complete();
      });
      self = w;
      {
        std::lock_guard lk(mu_);
        if (check()) {
          w->Complete();
          return;
        }
        ws_.push_back({w, &check});
      }
      if (deadline != net::Deadline{}) {
        timer = std::make_shared<asio::steady_timer>(ex, deadline);
        std::weak_ptr<Waiter> weak = w;
        timer->async_wait([this, weak](boost::system::error_code ec) {
          if (ec) return;
          if (auto w = weak.lock()) {
            unlink(w);
            w->Complete();
          }
        });
      }
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(init, asio::use_awaitable);
    if (timer) timer->cancel();
  }

 private:
  void unlink(const Waiter::Ptr& w) {
    std::lock_guard lk(mu_);
    ws_.erase(std::remove_if(ws_.begin(), ws_.end(), [&w](const Entry& e) { return e.w == w; }), ws_.end());
  }
  struct Entry {
    Waiter::Ptr w;
    const std::function<bool()>* check;  // lives in the waiting frame until the wait ends
  };
  std::mutex& mu_;
  std::vector<Entry> ws_;
};

}  // namespace

struct QuicConn::Impl : std::enable_shared_from_this<QuicConn::Impl> {
  mutable std::mutex mu;
  WaitList waiters{mu};
  std::unique_ptr<Connection> core;
  net::PacketConnPtr pc;
  BatchSocketPtr batch;  // pc's socket itself, when it is a plain UDP socket
  bool ownsPc = false;
  HostPort remote;
  HostPort dialed;  // client: the server's address, which its datagrams are taken as coming from
  asio::any_io_executor strand;
  asio::steady_timer timer;
  struct Arrival {
    Bytes data;
    HostPort from;
    ECN ecn = ECN::NotECT;
  };
  std::deque<Arrival> inbox;
  // The addresses the peer was seen at, numbered for the core; the current one is where datagrams go.
  std::vector<HostPort> paths;
  std::function<void(const ConnectionID&)> onNewCID;  // server: route it to this connection
  bool announceEarly = false;  // server: into the accept queue once 0-RTT data is taken
  std::atomic<bool> kicked{false};
  uint64_t notified = 0;
  bool finished = false;
  bool announced = false;
  Bytes sendBuf, flushBuf;
  size_t maxPacketSize = 0;  // the largest datagram the core may build (its probes)
  std::function<void(const std::shared_ptr<Impl>&)> onHandshake;  // server: into the accept queue
  std::function<void()> onClosed;

  explicit Impl(asio::any_io_executor s) : strand(s), timer(s) {}

  // Runs fn on the core under the lock, then wakes waiters if anything changed and lets the driver send.
  template <class F>
  auto locked(F&& fn) {
    return run(std::forward<F>(fn), true);
  }

  // The same for the driver itself, which looks at the core again before it sleeps: kicking it from there would
  // cancel its every sleep and keep it spinning.
  template <class F>
  auto quiet(F&& fn) {
    return run(std::forward<F>(fn), false);
  }

  template <class F>
  auto run(F&& fn, bool kickAfter) {
    std::vector<Waiter::Ptr> wake;
    auto done = [&] {
      if (core->Closed()) {
        wake = waiters.Take();
      } else if (core->Generation() != notified) {
        notified = core->Generation();
        wake = waiters.TakeReady();
      }
    };
    if constexpr (std::is_void_v<decltype(fn(*core))>) {
      {
        std::lock_guard lk(mu);
        fn(*core);
        done();
      }
      for (auto& w : wake) w->Complete();
      if (kickAfter) kick();
    } else {
      std::unique_lock lk(mu);
      auto r = fn(*core);
      done();
      lk.unlock();
      for (auto& w : wake) w->Complete();
      if (kickAfter) kick();
      return r;
    }
  }

  void kick() {
    if (kicked.exchange(true)) return;
    asio::post(strand, [self = shared_from_this()] { self->timer.cancel(); });
  }

  void deliver(Bytes d, const HostPort& from, ECN ecn = ECN::NotECT) {
    {
      std::lock_guard lk(mu);
      // The driver is behind: drop as the network would. One batched read of coalesced datagrams holds up to a
      // thousand or so, and a window of them arrives at once.
      if (inbox.size() >= kInboxLimit) return;
      inbox.push_back({std::move(d), from, ecn});
    }
    kick();
  }

  // Caller holds the lock.
  uint64_t pathOf(const HostPort& from) {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i] == from) return i;
    // Old addresses give way to new ones, the current one always stays.
    if (paths.size() >= 16) {
      for (size_t i = 0; i < paths.size(); ++i)
        if (!(paths[i] == remote)) {
          paths[i] = from;
          return i;
        }
    }
    paths.push_back(from);
    return paths.size() - 1;
  }

  // Both loops hold the connection through their parameter: a coroutine starts suspended, and the endpoint's
  // reference to a new server connection may be gone before its strand first runs it.
  static constexpr size_t kArrivalBatch = 32;

  Task<void> drive(std::shared_ptr<Impl> self) {
    // The runtime stopping destroys this frame mid-wait (a closing period not yet over), and finish never runs.
    // The tasks parked on this connection hold it (through its streams) and their own waiters, so only completing
    // them frees them: the stopped runtime then destroys their handlers instead of running them.
    struct releaseWaiters {
      Impl& impl;
      ~releaseWaiters() {
        std::vector<Waiter::Ptr> parked;
        {
          std::lock_guard lk(impl.mu);
          parked = impl.waiters.Take();
        }
        for (auto& w : parked) w->Complete();
      }
    } release{*this};
    sendBuf.resize(65536);
    for (;;) {
      kicked.store(false);
      std::deque<Arrival> in;
      std::vector<ConnectionID> fresh;
      quiet([&](Connection& c) {
        // A batch of arrivals at a time, each followed by a send: one acknowledgement covers what one batched read
        // brought, and still goes out every few dozen packets however fast datagrams come in (RFC 9000 §13.2.2).
        if (inbox.size() <= kArrivalBatch) {
          in.swap(inbox);
        } else {
          for (size_t i = 0; i < kArrivalBatch; ++i) {
            in.push_back(std::move(inbox.front()));
            inbox.pop_front();
          }
        }
        Time t = now();
        for (auto& d : in) c.Receive(d.data, t, pathOf(d.from), d.ecn);
        Time next = c.NextTimeout();
        if (next != Time{} && next <= t) c.OnTimeout(t);
        fresh = c.TakeNewLocalCIDs();
      });
      if (onNewCID)
        for (auto& id : fresh) onNewCID(id);
      // Send what there is, one datagram per write; arrivals (acknowledgements above all) are taken in between so
      // that a long burst does not hold them back.
      bool arrived = false;
      if (batch) {
        arrived = co_await flushBatches();
      } else for (size_t sent = 0;; ++sent) {
        size_t n = 0;
        HostPort to;
        {
          std::lock_guard lk(mu);
          if (sent > 0 && !inbox.empty()) {
            arrived = true;
            break;
          }
          uint64_t path = 0;
          n = core->Send(sendBuf, now(), &path);
          if (path < paths.size()) remote = paths[path];
          to = remote;
        }
        if (n == 0) break;
        auto r = co_await pc->WriteTo(std::as_bytes(std::span(sendBuf.data(), n)), to);
        if (!r) break;  // the datagram is lost; recovery sends it again
      }
      bool closed = false, complete = false;
      Time next{};
      {
        std::lock_guard lk(mu);
        closed = core->Closed();
        complete = core->HandshakeComplete() || (announceEarly && core->TakesEarlyData());
        next = core->NextTimeout();
        arrived |= !inbox.empty();
      }
      quiet([](Connection&) {});  // wakes waiters on what Send changed (stream credit, closing)
      if (complete && !announced) {
        announced = true;
        if (onHandshake) onHandshake(self);
      }
      if (closed) break;
      if (arrived || kicked.load()) continue;
      timer.expires_at(next == Time{} ? now() + std::chrono::hours(1) : next);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    finish();
  }

  // Sends what there is through the batching socket, a flush of many datagrams per call; false when it ran dry,
  // true when arrivals are waiting.
  Task<bool> flushBatches() {
    if (flushBuf.size() < kFlushBytes) flushBuf.resize(kFlushBytes);
    std::vector<BatchSocket::Out> outs;
    for (size_t flushes = 0;; ++flushes) {
      outs.clear();
      {
        std::lock_guard lk(mu);
        if (flushes > 0 && !inbox.empty()) co_return true;
        size_t slot = std::max<size_t>(core->MaxDatagramSize(), maxPacketSize);
        size_t off = 0;
        Time t = now();
        while (outs.size() < (batch->Batching() ? kFlushDatagrams : 1) && off + slot <= flushBuf.size()) {
          uint64_t path = 0;
          ECN mark = ECN::NotECT;
          size_t n = core->Send(std::span(flushBuf.data() + off, slot), t, &path, &mark);
          if (n == 0) break;
          if (path < paths.size()) remote = paths[path];
          outs.push_back({flushBuf.data() + off, n, remote, mark});
          off += n;
        }
      }
      if (outs.empty()) co_return false;
      if (auto e = co_await batch->Send(outs)) co_return false;  // closed under us
    }
  }

  Task<void> readLoop([[maybe_unused]] std::shared_ptr<Impl> self) {
    if (batch) {
      std::vector<BatchSocket::In> in;
      for (;;) {
        in.clear();
        auto e = co_await batch->Receive(in);
        if (e) break;
        // A client has one path: wherever a datagram came from, the server stays where it was dialed.
        for (auto& d : in) deliver(std::move(d.data), dialed, d.ecn);
      }
      bool closed;
      {
        std::lock_guard lk(mu);
        closed = core->Closed() || finished;
      }
      if (!closed) locked([](Connection& c) { c.CloseWith(0, "socket closed"); });
      co_return;
    }
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) {
        bool closed;
        {
          std::lock_guard lk(mu);
          closed = core->Closed() || finished;
        }
        if (closed) co_return;
        // The socket failed under us: the connection cannot go on.
        locked([](Connection& c) { c.CloseWith(0, "socket closed"); });
        co_return;
      }
      auto* p = reinterpret_cast<const uint8_t*>(buf.data());
      // A client has one path: wherever a datagram came from, the server stays where it was dialed.
      deliver(Bytes(p, p + r->first), dialed);
    }
  }

  void finish() {
    std::vector<Waiter::Ptr> wake;
    {
      std::lock_guard lk(mu);
      finished = true;
      wake = waiters.Take();
    }
    for (auto& w : wake) w->Complete();
    if (ownsPc && batch) batch->Close();
    if (ownsPc && pc) pc->Close();
    if (onClosed) onClosed();
  }

  bool isFinishedFully() const {
    std::lock_guard lk(mu);
    return finished;
  }

  bool isFinished() const {
    std::lock_guard lk(mu);
    return finished || core->Closed();
  }

  Task<void> wait(uint64_t gen, net::Deadline deadline = {}) {
    std::function<bool()> changed = [this, gen] { return finished || core->Closed() || core->Generation() != gen; };
    co_await waiters.Wait(changed, deadline);
  }

  // Until ready holds (run under the lock) or the connection is gone.
  Task<void> waitFor(std::function<bool(const Connection&)> ready, net::Deadline deadline = {}) {
    std::function<bool()> check = [this, &ready] { return finished || core->Closed() || ready(*core); };
    co_await waiters.Wait(check, deadline);
  }

  // Every waiter looks again (a deadline moved).
  void wakeAll() {
    std::vector<Waiter::Ptr> wake;
    {
      std::lock_guard lk(mu);
      wake = waiters.Take();
    }
    for (auto& w : wake) w->Complete();
  }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(strand, drive(self), asio::detached);
    // Reads go on while the driver works, so that the socket's buffer drains between its bursts.
    if (ownsPc) asio::co_spawn(runtime::Strand(), readLoop(self), asio::detached);
  }
};

QuicConn::QuicConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicConn::~QuicConn() {
  impl_->locked([](Connection& c) { c.CloseWith(0, ""); });
}

Task<Result<QuicConnPtr>> QuicConn::DialEarly(net::PacketConnPtr pc, HostPort remote, ClientTLS tls, Config cfg) {
  cfg.early = true;
  return dial(std::move(pc), std::move(remote), std::move(tls), std::move(cfg));
}

Task<Result<QuicConnPtr>> QuicConn::Dial(net::PacketConnPtr pc, HostPort remote, ClientTLS tls, Config cfg) {
  cfg.early = false;
  return dial(std::move(pc), std::move(remote), std::move(tls), std::move(cfg));
}

Task<Result<QuicConnPtr>> QuicConn::dial(net::PacketConnPtr pc, HostPort remote, ClientTLS tls, Config cfg) {
  auto batch = batchOf(pc);
  if (!batch) enlargeBuffers(pc);
  cfg.ecn = batch && batch->ECNEnabled();
  auto core = Connection::Client(cfg, tls, now());
  if (!core) {
    if (batch) batch->Close();
    pc->Close();
    co_return Fail(core.error());
  }
  auto impl = std::make_shared<Impl>(runtime::Strand());
  impl->core = std::move(*core);
  impl->batch = batch;
  impl->maxPacketSize = cfg.maxPacketSize;
  impl->pc = pc;
  impl->ownsPc = true;
  impl->remote = remote;
  impl->dialed = remote;
  impl->paths = {remote};
  impl->start();
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(impl->mu);
      if (impl->core->HandshakeComplete() || impl->core->CanSendEarly()) break;
      if (impl->core->Closing() || impl->finished) break;
      gen = impl->core->Generation();
    }
    co_await impl->wait(gen);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lk(impl->mu);
      impl->core->CloseWith(0, "");
      break;
    }
  }
  Error failed;
  {
    std::lock_guard lk(impl->mu);
    if (!impl->core->HandshakeComplete() && !impl->core->CanSendEarly())
      failed = impl->core->Close().err ? impl->core->Close().err : ErrCanceled();
  }
  if (failed) {
    // The close goes out, then the socket is closed before the dial returns.
    impl->locked([](Connection& c) {
      c.CloseWith(0, "");
      c.Abandon();
    });
    auto* raw = impl.get();
    std::function<bool()> ended = [raw] { return raw->finished; };
    const net::Deadline none{};
    co_await impl->waiters.Wait(ended, none);
    co_return Fail(failed);
  }
  co_return std::make_shared<QuicConn>(impl);
}

Result<StreamPtr> QuicConn::OpenStream() {
  auto id = impl_->locked([](Connection& c) { return c.OpenStream(true); });
  if (!id) return Fail(id.error());
  return std::make_shared<Stream>(shared_from_this(), *id);
}

Result<StreamPtr> QuicConn::OpenUniStream() {
  auto id = impl_->locked([](Connection& c) { return c.OpenStream(false); });
  if (!id) return Fail(id.error());
  return std::make_shared<Stream>(shared_from_this(), *id);
}

Task<Result<StreamPtr>> QuicConn::OpenStreamSync() {
  for (;;) {
    auto id = impl_->locked([](Connection& c) { return c.OpenStream(true); });
    if (id) co_return std::make_shared<Stream>(shared_from_this(), *id);
    if (!id.error().Is(ErrStreamLimit())) co_return Fail(id.error());
    std::function<bool(const Connection&)> credit = [](const Connection& c) { return c.CanOpen(true); };
    co_await impl_->waitFor(credit);
  }
}

Task<Result<StreamPtr>> QuicConn::accept(bool bidi) {
  for (;;) {
    Error closed;
    auto id = impl_->locked([&](Connection& c) {
      if (c.Closing()) closed = c.Close().err ? c.Close().err : ErrTransportClose();
      return c.AcceptStream(bidi);
    });
    if (id) co_return std::make_shared<Stream>(shared_from_this(), *id);
    if (closed) co_return Fail(closed);
    if (impl_->isFinished()) co_return Fail(Err() ? Err() : ErrTransportClose());
    std::function<bool(const Connection&)> queued = [bidi](const Connection& c) { return c.Acceptable(bidi); };
    co_await impl_->waitFor(queued);
  }
}

Task<Result<StreamPtr>> QuicConn::AcceptStream() { return accept(true); }
Task<Result<StreamPtr>> QuicConn::AcceptUniStream() { return accept(false); }

Error QuicConn::SendDatagram(std::span<const uint8_t> data) {
  return impl_->locked([data](Connection& c) { return c.SendDatagram(data); });
}

Task<Result<Bytes>> QuicConn::ReceiveDatagram() {
  for (;;) {
    Error closed;
    auto d = impl_->locked([&](Connection& c) {
      if (c.Closing()) closed = c.Close().err;
      return c.ReceiveDatagram();
    });
    if (d) co_return std::move(*d);
    if (closed) co_return Fail(closed);
    if (impl_->isFinished()) co_return Fail(Err() ? Err() : ErrTransportClose());
    std::function<bool(const Connection&)> waiting = [](const Connection& c) {
      return c.Closing() || c.DatagramWaiting();
    };
    co_await impl_->waitFor(waiting);
  }
}

size_t QuicConn::MaxDatagramPayload() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->MaxDatagramPayload();
}

Error QuicConn::CloseWithError(uint64_t code, std::string reason) {
  impl_->locked([&](Connection& c) { c.CloseWith(code, std::move(reason)); });
  return {};
}

Task<Error> QuicConn::Done() {
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->finished) co_return impl_->core->Close().err;
      gen = impl_->core->Generation();
    }
    co_await impl_->wait(gen);
  }
}

Task<Error> QuicConn::HandshakeDone() {
  auto impl = impl_;
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(impl->mu);
      if (impl->core->HandshakeComplete()) co_return Error();
      if (impl->finished || impl->core->Closing()) {
        Error e = impl->core->Close().err;
        co_return e ? e : ErrNetClosing();
      }
      gen = impl->core->Generation();
    }
    co_await impl->wait(gen);
  }
}

Error QuicConn::Err() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->Close().err;
}

CloseInfo QuicConn::Info() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->Close();
}

bool QuicConn::Stalled() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->Stalled(now());
}

void QuicConn::SetCongestionController(CongestionControlPtr cc) {
  impl_->locked([&cc](Connection& c) { c.SetCongestionController(std::move(cc)); });
}

uint16_t QuicConn::InitialPacketSize() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->PacketSize();
}

void QuicConn::WithCore(const std::function<void(Connection&)>& fn) { impl_->locked(fn); }

Result<std::string> QuicConn::ExportKeyingMaterial(std::string_view label, std::string_view context,
                                                   size_t len) const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->ExportKeyingMaterial(label, context, len);
}

ca::ConnectionState QuicConn::ConnectionState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->ConnState();
}

Connection::Stats QuicConn::Stats() const {
  std::lock_guard lk(impl_->mu);
  return impl_->core->GetStats();
}

HostPort QuicConn::LocalAddr() const { return impl_->pc->LocalAddr(); }
HostPort QuicConn::RemoteAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->remote;
}

// ---- streams ----

Stream::Stream(QuicConnPtr conn, uint64_t id) : conn_(std::move(conn)), id_(id) {}

Stream::~Stream() { Close(); }

namespace {
net::Deadline fromNs(int64_t ns) { return ns ? net::Deadline(std::chrono::nanoseconds(ns)) : net::Deadline{}; }
int64_t toNs(net::Deadline d) { return d == net::Deadline{} ? 0 : d.time_since_epoch().count(); }
}  // namespace

Task<Result<size_t>> Stream::Read(std::span<std::byte> buf) {
  auto& impl = conn_->impl();
  auto out = std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  for (;;) {
    auto r = impl.locked([&](Connection& c) { return c.StreamRead(id_, out); });
    if (!r) co_return Fail(r.error());
    if (r->n > 0) co_return r->n;
    if (r->fin) co_return Fail(ErrEOF());
    if (buf.empty()) co_return 0;
    auto dl = fromNs(readDeadline_.load());
    if (dl != net::Deadline{} && Clock::now() >= dl) co_return Fail(ErrTimeout());
    if (impl.isFinished()) co_return Fail(conn_->Err() ? conn_->Err() : ErrTransportClose());
    const uint64_t id = id_;
    std::function<bool(const Connection&)> readable = [id](const Connection& c) { return c.StreamReadable(id); };
    co_await impl.waitFor(readable, dl);
  }
}

Task<Result<size_t>> Stream::Write(std::span<const std::byte> buf) {
  auto& impl = conn_->impl();
  View in(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
  size_t done = 0;
  while (done < in.size()) {
    auto r = impl.locked([&](Connection& c) { return c.StreamWrite(id_, in.subspan(done)); });
    if (!r) co_return Fail(r.error());
    done += *r;
    if (done == in.size()) break;
    auto dl = fromNs(writeDeadline_.load());
    if (dl != net::Deadline{} && Clock::now() >= dl) co_return Fail(ErrTimeout());
    if (impl.isFinished()) co_return Fail(conn_->Err() ? conn_->Err() : ErrTransportClose());
    const uint64_t id = id_;
    const size_t want = in.size() - done;
    std::function<bool(const Connection&)> writable = [id, want](const Connection& c) {
      return c.StreamWritable(id, want);
    };
    co_await impl.waitFor(writable, dl);
  }
  co_return done;
}

Error Stream::Close() {
  if (closed_) return {};
  closed_ = true;
  conn_->impl().locked([this](Connection& c) { c.StreamRelease(id_); });
  return {};
}

Error Stream::CloseWrite() {
  return conn_->impl().locked([this](Connection& c) { return c.StreamFinish(id_); });
}

void Stream::CancelWrite(uint64_t code) {
  conn_->impl().locked([&](Connection& c) { c.StreamReset(id_, code); });
}

void Stream::CancelRead(uint64_t code) {
  conn_->impl().locked([&](Connection& c) { c.StreamStopSending(id_, code); });
}

HostPort Stream::LocalAddr() const { return conn_->LocalAddr(); }
HostPort Stream::RemoteAddr() const { return conn_->RemoteAddr(); }

Error Stream::SetReadDeadline(net::Deadline t) {
  readDeadline_.store(toNs(t));
  conn_->impl().wakeAll();
  return {};
}

Error Stream::SetWriteDeadline(net::Deadline t) {
  writeDeadline_.store(toNs(t));
  // A write already waiting for credit looks at the new deadline.
  conn_->impl().wakeAll();
  return {};
}

// ---- server endpoint ----

namespace {

// Whether a client's first Initial opens under the keys its destination ID gives (RFC 9001 §5.2).
bool opensAsInitial(View d, const Header& h, std::vector<uint8_t>& pkt) {
  if (h.end > d.size() || h.end <= h.pnOffset) return false;
  pkt.assign(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(h.end));
  const PacketKey key = PacketKey::Initial(kVersion1, h.dcid, true);
  const auto pnLen = key.Unmask(pkt.data(), h.pnOffset, pkt.size());
  if (!pnLen) return false;
  uint64_t trunc = 0;
  for (size_t i = 0; i < *pnLen; ++i) trunc = trunc << 8 | pkt[h.pnOffset + i];
  const uint64_t pn = DecodePacketNumber(~uint64_t{0}, trunc, *pnLen * 8);
  return key.Open(pkt.data(), h.pnOffset + *pnLen, pkt.size(), pn).has_value();
}

}  // namespace

struct Listener::Impl : std::enable_shared_from_this<Listener::Impl> {
  mutable std::mutex mu;
  WaitList waiters{mu};
  net::PacketConnPtr pc;
  BatchSocketPtr batch;
  tls::ServerOptions tls;
  Config cfg;
  std::unordered_map<std::string, std::weak_ptr<QuicConn::Impl>> byCID;
  std::deque<std::shared_ptr<QuicConn::Impl>> ready;
  bool closed = false;
  asio::any_io_executor strand = runtime::Strand();
  EndpointKeysPtr keys;
  // Stateless resets: a bucket of kResetBurst, refilled at kResetRate a second.
  static constexpr double kResetBurst = 16, kResetRate = 100;
  double resetBudget = kResetBurst;
  Time resetRefilled{};

  static std::string key(const ConnectionID& c) { return std::string(c.view().begin(), c.view().end()); }

  // A copy of the packet opened for the check, reused: a flood allocates nothing per datagram.
  std::vector<uint8_t> scratch;

  bool resetAllowed() {
    Time t = now();
    if (resetRefilled != Time{})
      resetBudget = std::min(kResetBurst, resetBudget + std::chrono::duration<double>(t - resetRefilled).count() * kResetRate);
    resetRefilled = t;
    if (resetBudget < 1) return false;
    resetBudget -= 1;
    return true;
  }

  Task<void> readLoop(std::shared_ptr<Impl> self) {
    std::vector<std::byte> buf(65536);
    std::vector<BatchSocket::In> batchIn;
    size_t batchNext = 0;
    for (;;) {
      size_t n;
      HostPort from;
      ECN mark = ECN::NotECT;
      // A batched datagram is read in place and handed on as it came, with no copy of its own.
      Bytes* taken = nullptr;
      View d;
      if (batch) {
        if (batchNext == batchIn.size()) {
          batchIn.clear();
          batchNext = 0;
          if (co_await batch->Receive(batchIn)) break;
        }
        auto& in = batchIn[batchNext++];
        taken = &in.data;
        n = in.data.size();
        d = View(in.data.data(), n);
        from = in.from;
        mark = in.ecn;
      } else {
        auto r = co_await pc->ReadFrom(buf);
        if (!r) break;
        n = r->first;
        from = r->second;
        d = View(reinterpret_cast<const uint8_t*>(buf.data()), n);
      }
      auto owned = [&] { return taken ? std::move(*taken) : Bytes(d.begin(), d.end()); };
      ConnectionID dcid;
      bool isLong = false;
      uint32_t version = 0;
      if (!PeekDestination(d, 8, dcid, isLong, version)) continue;
      std::shared_ptr<QuicConn::Impl> conn;
      {
        std::lock_guard lk(mu);
        auto it = byCID.find(key(dcid));
        if (it != byCID.end()) conn = it->second.lock();
      }
      if (conn) {
        conn->deliver(owned(), from, mark);
        continue;
      }
      if (!isLong) {
        // A connection we do not know (a restart, or one long gone): tell the peer, whose token comes from the
        // same key, so that it stops at once rather than at its idle time-out.
        if (dcid.len == 8 && resetAllowed()) {
          Bytes reset = BuildStatelessReset(keys->ResetToken(dcid), n);
          if (!reset.empty()) co_await pc->WriteTo(std::as_bytes(std::span(reset)), from);
        }
        continue;
      }
      if (n < 1200) continue;
      if (version != kVersion1) {
        ConnectionID scid;
        size_t dl = d[5];
        if (n > 7 + dl && d[6 + dl] <= kMaxCIDLen && n >= 7 + dl + d[6 + dl])
          scid = ConnectionID(d.subspan(7 + dl, d[6 + dl]));
        uint32_t versions[] = {kVersion1};
        Bytes vn = BuildVersionNegotiation(scid, dcid, versions);
        co_await pc->WriteTo(std::as_bytes(std::span(vn)), from);
        continue;
      }
      auto h = ParseHeader(d, 8);
      if (!h || h->type != PacketType::Initial) continue;
      // Noise that looks like an Initial gets no connection (nor a Retry): each would be held until its time-out.
      if (!opensAsInitial(d, *h, scratch)) continue;
      ServerStart start;
      start.keys = keys;
      start.clientIP = from.Addr().String();
      if (!h->token.empty()) {
        auto t = keys->Open(h->token, from.String(), start.clientIP, std::chrono::system_clock::now());
        if (t && (!t->retry || t->retryScid == h->dcid)) {
          start.addressValidated = true;
          if (t->retry) start.odcid = t->odcid, start.retryScid = t->retryScid;
        }
      }
      if (cfg.requireAddressValidation && !start.addressValidated) {
        // The client proves its address by coming back with the token (to the new ID the Retry names).
        ConnectionID scid = ConnectionID::Random(8);
        Bytes token = keys->SealRetry(from.String(), dcid, scid, std::chrono::system_clock::now());
        Bytes retry = BuildRetry(h->scid, scid, dcid, token);
        co_await pc->WriteTo(std::as_bytes(std::span(retry)), from);
        continue;
      }
      auto core = Connection::Server(cfg, tls, *h, now(), start);
      if (!core) continue;
      auto ci = std::make_shared<QuicConn::Impl>(runtime::Strand());
      ci->core = std::move(*core);
      ci->pc = pc;
      ci->batch = batch;
      ci->maxPacketSize = cfg.maxPacketSize;
      ci->remote = from;
      ci->paths = {from};
      ci->announceEarly = cfg.acceptEarly;
      std::weak_ptr<Impl> weak = self;
      ConnectionID local = ci->core->LocalCID(), odcid = h->dcid;
      auto routed = std::make_shared<std::vector<ConnectionID>>();
      std::weak_ptr<QuicConn::Impl> weakConn = ci;
      ci->onNewCID = [weak, weakConn, routed](const ConnectionID& id) {
        auto l = weak.lock();
        if (!l) return;
        std::lock_guard lk(l->mu);
        routed->push_back(id);
        l->byCID[key(id)] = weakConn;
      };
      ci->onHandshake = [weak](const std::shared_ptr<QuicConn::Impl>& c) {
        auto l = weak.lock();
        if (!l) return;
        std::vector<Waiter::Ptr> wake;
        {
          std::lock_guard lk(l->mu);
          l->ready.push_back(c);
          wake = l->waiters.Take();
        }
        for (auto& w : wake) w->Complete();
      };
      ci->onClosed = [weak, local, odcid, routed] {
        auto l = weak.lock();
        if (!l) return;
        std::lock_guard lk(l->mu);
        l->byCID.erase(key(local));
        l->byCID.erase(key(odcid));
        for (auto& id : *routed) l->byCID.erase(key(id));
      };
      {
        std::lock_guard lk(mu);
        if (closed) break;
        byCID[key(local)] = ci;
        byCID[key(odcid)] = ci;
      }
      ci->deliver(owned(), from, mark);
      ci->start();
    }
    std::vector<Waiter::Ptr> wake;
    {
      std::lock_guard lk(mu);
      closed = true;
      wake = waiters.Take();
    }
    for (auto& w : wake) w->Complete();
  }
};

Result<std::shared_ptr<Listener>> Listener::Listen(net::PacketConnPtr pc, tls::ServerOptions tls, Config cfg) {
  if (!tls.certificate && !tls.getCertificate) return Fail("quic: a server needs a certificate");
  if (cfg.acceptEarly) {
    // Resumption tickets of the listener's own key, and early data as QUIC has it: no byte limit of TLS's
    // (RFC 9001 §4.6.1), flow control bounds it.
    if (!tls.tickets) tls.tickets = std::make_shared<tls::TicketKeys>();
    tls.maxEarlyData = 0xffffffff;
  }
  auto impl = std::make_shared<Impl>();
  impl->pc = std::move(pc);
  impl->tls = std::move(tls);
  impl->batch = batchOf(impl->pc);
  if (!impl->batch) enlargeBuffers(impl->pc);
  impl->cfg = cfg;
  impl->cfg.ecn = impl->batch && impl->batch->ECNEnabled();
  impl->keys = std::make_shared<EndpointKeys>(cfg.endpointKey);
  asio::co_spawn(impl->strand, impl->readLoop(impl), asio::detached);
  return std::make_shared<Listener>(impl);
}

Listener::Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() { Close(); }

Task<Result<QuicConnPtr>> Listener::Accept() {
  // The listener may be destroyed while an accept waits: the state stays alive through this frame's own reference.
  const std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    {
      std::lock_guard lk(impl->mu);
      while (!impl->ready.empty()) {
        auto c = std::move(impl->ready.front());
        impl->ready.pop_front();
        co_return std::make_shared<QuicConn>(c);
      }
      if (impl->closed) co_return Fail(ErrNetClosing());
    }
    auto* l = impl.get();
    std::function<bool()> ready = [l] { return !l->ready.empty() || l->closed; };
    const net::Deadline none{};
    co_await impl->waiters.Wait(ready, none);
  }
}

HostPort Listener::Addr() const { return impl_->pc->LocalAddr(); }

Error Listener::Close() {
  std::vector<std::shared_ptr<QuicConn::Impl>> conns;
  std::vector<Waiter::Ptr> accepting;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return {};
    impl_->closed = true;
    accepting = impl_->waiters.Take();
    for (auto& [k, w] : impl_->byCID)
      if (auto c = w.lock()) conns.push_back(c);
  }
  // Accepts end now, not once the last connection is gone.
  for (auto& w : accepting) w->Complete();
  for (auto& c : conns) {
    c->locked([](Connection& x) {
      x.CloseWith(0, "server closed");
      x.Abandon();
    });
  }
  // The socket closes once the connections' last datagrams are out (each ends on its own strand).
  auto pc = impl_->pc;
  auto batch = impl_->batch;
  runtime::Spawn([](std::vector<std::shared_ptr<QuicConn::Impl>> cs, net::PacketConnPtr pc,
                    BatchSocketPtr batch) -> Task<void> {
    for (auto& c : cs) {
      auto* raw = c.get();
      std::function<bool()> ended = [raw] { return raw->finished; };
      const net::Deadline none{};
      co_await c->waiters.Wait(ended, none);
    }
    if (batch) batch->Close();
    pc->Close();
  }(std::move(conns), pc, batch));
  return {};
}

size_t Listener::Live() const {
  std::lock_guard lk(impl_->mu);
  std::set<const void*> live;
  for (auto& [k, w] : impl_->byCID)
    if (auto c = w.lock()) live.insert(c.get());
  return live.size();
}

}  // namespace korvel::quic
