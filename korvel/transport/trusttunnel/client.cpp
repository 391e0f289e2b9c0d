/*
 * Opens tunnels as CONNECT requests over one shared HTTP/2 or HTTP/3 connection per client. A
 * tunnel call builds a request body that the tunnel writes into, spawns the request and returns at
 * once; the answer, or its failure, is handed to the tunnel later through setup. The transports
 * dial lazily through a one-connection holder, so a lost connection is replaced by the next
 * request that needs one. Request contexts derive from the client's context, which its destructor
 * cancels. A pool on top picks the client with the fewest open tunnels or builds another.
 */
#include "korvel/transport/trusttunnel/client.h"

#include <algorithm>
#include <deque>
#include <boost/asio/steady_timer.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/component/http/h2.h"
#include "korvel/transport/http3/http3.h"
#include "korvel/transport/tuic/common/quic.h"

namespace korvel::trusttunnel {
namespace {

using Clock = std::chrono::steady_clock;
// Used by the HTTP/2 idle watcher; the HTTP/3 transport sets a limit of its own in its QUIC
// config.
constexpr auto kIdleTimeout = std::chrono::seconds(30);

// The state is shared with the pending wait handlers, so a handler that runs after this object is
// gone still finds its mutex and generation alive.
class steadyTimer final : public healthTimer {
 public:
  explicit steadyTimer(std::function<void()> fn) : s_(std::make_shared<state>()) { s_->fn = std::move(fn); }
  ~steadyTimer() override { Stop(); }
  void Reset(Clock::duration d) override {
    std::lock_guard lk(s_->mu);
    // Re-arming cancels the earlier wait, but a handler already queued as expired still runs
    // without an error. Its captured generation then no longer matches, so it leaves without
    // firing.
    const uint64_t gen = ++s_->gen;
    s_->timer.expires_after(d);
    s_->timer.async_wait([s = s_, gen](const boost::system::error_code& ec) {
      if (ec) return;
      std::function<void()> fn;
      {
        std::lock_guard lk(s->mu);
        if (s->gen != gen) return;
        // The callback is copied and called after the lock is released, so it may itself call
        // Reset or Stop without deadlock.
        fn = s->fn;
      }
      if (fn) fn();
    });
  }
  void Stop() override {
    std::lock_guard lk(s_->mu);
    // Raising the generation disarms a handler that cancel comes too late for. A callback that has
    // already passed the check is not waited for.
    ++s_->gen;
    s_->timer.cancel();
  }

 private:
  struct state {
    std::mutex mu;
    boost::asio::steady_timer timer{runtime::Executor()};
    uint64_t gen = 0;
    std::function<void()> fn;
  };
  std::shared_ptr<state> s_;
};

// The request body: what the tunnel writes into the pipe.
class pipeBody final : public http::Reader {
 public:
  explicit pipeBody(std::shared_ptr<net::deadline::PipeEnd> r) : r_(std::move(r)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return r_->Read(b); }

 private:
  std::shared_ptr<net::deadline::PipeEnd> r_;
};

// Both closings act on the pipe's write end alone; the response side of the tunnel is not touched
// here.
class pipeWriter final : public tunnelWriter {
 public:
  explicit pipeWriter(std::shared_ptr<net::deadline::PipeEnd> w) : w_(std::move(w)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return w_->Write(b); }
  Error Close() override { return w_->Close(); }
  // The body's reader then sees its end, and the request stream ends.
  Error CloseWrite() override { return w_->Close(); }

 private:
  std::shared_ptr<net::deadline::PipeEnd> w_;
};

// A UDP tunnel's request body: frames queue, up to a bound, so that a sender does not wait for the request's
// pump to take each one, and one read of the pump takes every frame queued by then.
class frameQueue {
 public:
  // A threshold, not a hard cap: a write is let in whole while fewer than 262144 bytes are queued.
  // With 262143 queued, a write of 8192 still enters and leaves 270335, so a frame is never split
  // between two waits.
  static constexpr size_t kBound = 256 * 1024;

  // Waits only while the queue holds the bound or more.
  Task<Result<size_t>> Write(std::span<const std::byte> b) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        // Checked again after each wake-up, so a writer that was waiting for space fails once
        // either side has closed the queue.
        if (closed_ || writerDone_) co_return Fail(ErrClosedPipe());
        if (queued_ < kBound) {
          q_.insert(q_.end(), b.begin(), b.end());
          queued_ += b.size();
          // The channel holds one token. If nobody waits, the token stays for the next Recv, so no
          // wake-up is lost between unlocking and waiting; a leftover token merely costs one more
          // pass of the loop.
          data_.TrySend(0);
          co_return b.size();
        }
      }
      // Waits outside the inner block, so the mutex is not held while the coroutine is suspended.
      co_await space_.Recv();
    }
  }
  // What is queued, up to b.size(); the end once the writer closed and the queue is empty.
  Task<Result<size_t>> Read(std::span<std::byte> b) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(ErrClosedPipe());
        if (queued_ > 0) {
          // Frame borders are not kept: a read takes as many bytes as fit and may end inside a
          // frame, whose rest comes with the next read.
          const size_t n = std::min(b.size(), queued_);
          std::copy_n(q_.begin(), n, b.begin());
          q_.erase(q_.begin(), q_.begin() + ptrdiff_t(n));
          queued_ -= n;
          space_.TrySend(0);
          co_return n;
        }
        // Tested after the queued bytes, so the end is reported once everything written before
        // CloseWrite has been read.
        if (writerDone_) co_return Fail(ErrEOF());
      }
      co_await data_.Recv();
    }
  }
  // Later writes fail; the reader gets what is queued, then the end.
  void CloseWrite() {
    std::lock_guard lk(mu_);
    writerDone_ = true;
    // Both sides are woken: a waiting reader has to see the end, and a waiting writer has to fail.
    data_.TrySend(0);
    space_.TrySend(0);
  }
  // Both ends fail from now on; what was queued is dropped.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    q_.clear();
    queued_ = 0;
    data_.TrySend(0);
    space_.TrySend(0);
  }

 private:
  std::mutex mu_;
  std::deque<std::byte> q_;
  size_t queued_ = 0;
  bool writerDone_ = false, closed_ = false;
  Chan<int> data_{1}, space_{1};
};

class queueBody final : public http::Reader {
 public:
  explicit queueBody(std::shared_ptr<frameQueue> q) : q_(std::move(q)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return q_->Read(b); }

 private:
  std::shared_ptr<frameQueue> q_;
};

class queueWriter final : public tunnelWriter {
 public:
  explicit queueWriter(std::shared_ptr<frameQueue> q) : q_(std::move(q)) {}
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { return q_->Write(b); }
  // Closing the tunnel's writer ends the queue gently, so frames already accepted can still be
  // read by the pump. The dropping Close is kept for a request that failed.
  Error Close() override {
    q_->CloseWrite();
    return {};
  }
  Error CloseWrite() override { return Close(); }

 private:
  std::shared_ptr<frameQueue> q_;
};

class responseBody final : public tunnelBody {
 public:
  explicit responseBody(http::BodyPtr b) : b_(std::move(b)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // The local copy keeps the body alive while the read is suspended, even if this object is
    // destroyed meanwhile.
    auto body = b_;
    co_return co_await body->Read(b);
  }
  Error Close() override {
    b_->Close();
    return {};
  }

 private:
  http::BodyPtr b_;
};

// One connection at a time, dialled when none is usable; concurrent callers wait for the one dial. A connection
// without exchanges for 30 s is closed.
template <class C>
class oneConn {
 public:
  using DialFn = std::function<Task<Result<std::shared_ptr<C>>>(ContextPtr)>;

  Task<Result<std::shared_ptr<C>>> get(ContextPtr ctx, const DialFn& dial, std::function<bool(const C&)> usable) {
    // The one-slot channel serves as a lock that can be held across a suspension: Send takes the
    // slot, TryRecv frees it. Each return below this check must free it, or later callers would
    // wait until their contexts end.
    auto got = co_await WithContext(dialing_.Send(0), ctx);
    if (!got) co_return Fail(got.error());
    std::shared_ptr<C> c;
    {
      std::lock_guard lk(mu_);
      // An unusable connection is left in place here and replaced once a dial succeeds.
      if (conn_ && usable(*conn_)) c = conn_;
    }
    if (!c) {
      auto d = co_await dial(ctx);
      if (!d) {
        // A failed dial is not shared: the next waiting caller gets the slot, finds no usable
        // connection and dials with its own context.
        dialing_.TryRecv();
        co_return Fail(d.error());
      }
      c = *d;
      std::lock_guard lk(mu_);
      conn_ = c;
    }
    dialing_.TryRecv();
    co_return c;
  }

  std::shared_ptr<C> take() {
    std::lock_guard lk(mu_);
    // The move leaves the holder empty, so the next get dials.
    return std::move(conn_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<C> conn_;
  Chan<int> dialing_{1};
};

// The addresses are kept beside the connection, so each exchange on it can report them, not just
// the one that dialled.
struct h2Dialled {
  std::shared_ptr<http::h2Conn> h2;
  connInfo info;
};

class h2Transport final : public roundTripper, public std::enable_shared_from_this<h2Transport> {
 public:
  h2Transport(ClientOptions opt) : opt_(std::move(opt)) {}
  ~h2Transport() override { CloseConnections(); }

  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, http::Request req, std::shared_ptr<connInfo> used) override {
    // Holds the transport while the exchange is suspended. This needs the transport to be owned by
    // a shared_ptr, as NewClient makes it.
    auto self = shared_from_this();
    DialFn dial = [self](ContextPtr c) { return self->dial(std::move(c)); };
    std::function<bool(const h2Dialled&)> usable = [](const h2Dialled& d) { return d.h2->Usable(); };
    auto c = co_await conns_.get(ctx, dial, usable);
    if (!c) co_return Fail(c.error());
    auto conn = *c;
    // Filled before the exchange starts, so the addresses are known even if the exchange then
    // fails.
    if (used) *used = conn->info;
    co_return co_await conn->h2->RoundTrip(std::move(ctx), std::move(req));
  }

  void CloseConnections() override {
    // Running exchanges hold their own reference, so the connection object outlives this call,
    // though it is closed under them.
    if (auto c = conns_.take()) c->h2->Close();
  }

 private:
  using DialFn = oneConn<h2Dialled>::DialFn;

  Task<Result<std::shared_ptr<h2Dialled>>> dial(ContextPtr ctx) {
    auto raw = co_await opt_.Dialer->DialContext(ctx, "tcp", opt_.Server);
    if (!raw) co_return Fail(raw.error());
    net::ConnPtr c = *raw;
    auto t = co_await tls::StreamTLSConn(ctx, c, opt_.TLSConfig);
    if (!t) {
      // Until the TLS layer exists the raw connection has to be closed here; after that, a failure
      // closes the TLS connection instead.
      c->Close();
      co_return Fail(t.error());
    }
    auto h = http::newH2Conn(*t);
    if (!h) {
      (*t)->Close();
      co_return Fail(h.error());
    }
    auto d = std::make_shared<h2Dialled>();
    d->h2 = *h;
    d->info = {(*t)->LocalAddr(), (*t)->RemoteAddr()};
    // The watcher gets a weak pointer, so it does not keep a dropped connection alive.
    runtime::Spawn(watchIdle(d->h2));
    co_return d;
  }

  // Closes the connection once it carried nothing for the idle time.
  static Task<void> watchIdle(std::weak_ptr<http::h2Conn> weak) {
    auto idleSince = Clock::now();
    for (;;) {
      // The sleep comes before the lock, so no strong reference is held while waiting.
      co_await Sleep(std::chrono::seconds(5));
      auto c = weak.lock();
      if (!c || !c->Usable()) co_return;
      if (!c->Idle()) {
        // Idle time counts from the last check that saw the connection busy. With checks at about
        // 5 s steps, one seen busy at 10 s and idle from 15 s on is closed at about 40 s.
        idleSince = Clock::now();
      } else if (Clock::now() - idleSince >= kIdleTimeout) {
        c->Close();
        co_return;
      }
    }
  }

  ClientOptions opt_;
  oneConn<h2Dialled> conns_;
};

struct h3Dialled {
  http3::ClientPtr h3;
  connInfo info;
};

// Works as the HTTP/2 transport does, but starts no idle watcher: the idle limit is part of the
// QUIC config passed to each dial.
class h3Transport final : public roundTripper, public std::enable_shared_from_this<h3Transport> {
 public:
  h3Transport(ClientOptions opt) : opt_(std::move(opt)) {
    q_.maxIdleTimeout = std::chrono::seconds(74);
    q_.initialStreamReceiveWindow = 131072;
    // The store belongs to the transport and not to one connection, so it is still there for later
    // dials.
    q_.sessions = std::make_shared<quic::SessionStore>(1);
    q_.early = true;
  }
  ~h3Transport() override { CloseConnections(); }

  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, http::Request req, std::shared_ptr<connInfo> used) override {
    auto self = shared_from_this();
    DialFn dial = [self](ContextPtr c) { return self->dial(std::move(c)); };
    std::function<bool(const h3Dialled&)> usable = [](const h3Dialled& d) { return !d.h3->Broken(); };
    auto c = co_await conns_.get(ctx, dial, usable);
    if (!c) co_return Fail(c.error());
    auto conn = *c;
    if (used) *used = conn->info;
    co_return co_await conn->h3->RoundTrip(std::move(ctx), std::move(req));
  }

  void CloseConnections() override {
    if (auto c = conns_.take()) c->h3->Close();
  }

 private:
  using DialFn = oneConn<h3Dialled>::DialFn;

  Task<Result<std::shared_ptr<h3Dialled>>> dial(ContextPtr ctx) {
    // Made per dial: the trusted roots are the kernel's of now, and ECH fills in its list.
    auto t = opt_.TLSConfig.ToStdConfig();
    if (!t) co_return Fail(t.error());
    if (opt_.TLSConfig.ECH) {
      // Works on the converted config in place, so it has to finish before the config is passed to
      // the QUIC dial.
      if (auto e = co_await opt_.TLSConfig.ECH->Client.ClientHandle(ctx, **t)) co_return Fail(e);
    }
    // The options are asked for at each dial, so a redial uses their current values.
    auto opts = opt_.DialOptions ? opt_.DialOptions() : std::vector<dialer::Option>{};
    auto r = co_await tuic::common::DialQuic(ctx, opt_.Server, opts, opt_.Dialer, *t, q_, true);
    if (!r) co_return Fail(r.error());
    tuic::common::SetCongestionController(r->conn, opt_.QUICCongestionControl, opt_.QUICCwnd, opt_.QUICBBRProfile);
    auto h = http3::Client::New(r->conn);
    if (!h) {
      // No HTTP/3 client exists yet that could close the QUIC connection, so it is closed
      // directly.
      r->conn->CloseWithError(0, "");
      co_return Fail(h.error());
    }
    auto d = std::make_shared<h3Dialled>();
    d->h3 = *h;
    d->info = {r->conn->LocalAddr(), r->conn->RemoteAddr()};
    co_return d;
  }

  ClientOptions opt_;
  quic::Config q_;
  oneConn<h3Dialled> conns_;
};

bool hasProto(const std::vector<std::string>& l, std::string_view p) {
  return std::find(l.begin(), l.end(), p) != l.end();
}

// The request and the tunnel end it fills in; the caller's context is not used.
Task<void> sendRequest(roundTripperPtr rt, http::Request req, httpConnPtr conn, std::function<void()> closeBody,
                       ContextPtr ctx, CancelFunc cancel, std::function<void()> answered200) {
  // No answer within the limit cancels the request.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // Started before RoundTrip, so the five seconds also cover waiting for another caller's dial,
  // the dial itself and the TLS handshake.
  auto timer = std::make_shared<boost::asio::steady_timer>(runtime::Executor());
  timer->expires_after(AnswerTimeout);
  timer->async_wait([answered, cancel](const boost::system::error_code& ec) {
    // Cancelling the timer does not stop a handler already queued as expired; the flag keeps that
    // one from cancelling a tunnel that has its answer.
    if (!ec && !answered->load()) cancel();
  });
  auto used = std::make_shared<connInfo>();
  auto res = co_await rt->RoundTrip(ctx, std::move(req), used);
  answered->store(true);
  timer->cancel();
  // The addresses stay unset if no connection was obtained, and the tunnel then keeps its empty
  // ones.
  if (used->Remote.IsValid()) conn->setAddrs(used->Local, used->Remote);
  if (!res) {
    // Without a request nobody reads the body any more. Closing it makes the tunnel's writes fail
    // instead of waiting, and setup passes the reason on.
    closeBody();
    conn->setup(nullptr, res.error());
    co_return;
  }
  // Any status but 200 refuses the tunnel, other 2xx codes included.
  if (res->StatusCode != 200) {
    res->Body->Close();
    closeBody();
    conn->setup(nullptr, Errorf("unexpected status code: %d", int64_t(res->StatusCode)));
    co_return;
  }
  answered200();
  conn->setup(std::make_shared<responseBody>(res->Body), Error());
}

}  // namespace

HealthTimerFactory SteadyHealthTimer() {
  return [](std::function<void()> fn) -> std::unique_ptr<healthTimer> { return std::make_unique<steadyTimer>(fn); };
}

// Client ---------------------------------------------------------------------------------------------------

Result<ClientPtr> Client::NewClient(ContextPtr ctx, const ClientOptions& opt, HealthTimerFactory timers) {
  auto c = std::make_shared<Client>(Private{});
  // The client's own child context, from which the contexts of tunnels and timed health checks are
  // derived.
  std::tie(c->ctx_, c->cancel_) = Context::WithCancel(ctx);
  c->auth_ = BasicAuthValue(opt.Username, opt.Password);
  c->server_ = opt.Server;
  ClientOptions o = opt;
  if (!o.QUIC) {
    // A given list must contain h2 and is then kept as it stands; an empty one becomes just h2.
    // The HTTP/3 branch does the same with h3.
    if (!o.TLSConfig.NextProtos.empty() && !hasProto(o.TLSConfig.NextProtos, "h2")) return Fail("require alpn h2");
    if (o.TLSConfig.NextProtos.empty()) o.TLSConfig.NextProtos = {"h2"};
    c->rt_ = std::make_shared<h2Transport>(o);
  } else {
    if (!o.TLSConfig.NextProtos.empty() && !hasProto(o.TLSConfig.NextProtos, "h3")) return Fail("require alpn h3");
    if (o.TLSConfig.NextProtos.empty()) o.TLSConfig.NextProtos = {"h3"};
    // The result is thrown away: the conversion runs here so that bad TLS settings fail at
    // construction and not at the first dial, which converts again.
    if (auto t = o.TLSConfig.ToStdConfig(); !t) return Fail(t.error());
    c->rt_ = std::make_shared<h3Transport>(o);
  }
  c->tls_ = o.TLSConfig;
  c->health_ = o.HealthCheck;
  if (c->health_) {
    // The client owns the timer and the timer owns this callback; a strong pointer would form a
    // cycle and keep the client alive for good.
    std::weak_ptr<Client> weak = c;
    auto fire = [weak] { runtime::Spawn(runHealth(weak)); };
    c->timer_ = timers ? timers(fire) : SteadyHealthTimer()(fire);
  }
  return c;
}

// The members are tested because a failed NewClient also ends here, and without health checks
// there is no timer. Cancelling reaches the contexts of tunnels still open, so whoever uses a
// tunnel should keep its client alive.
Client::~Client() {
  if (timer_) timer_->Stop();
  if (cancel_) cancel_();
}

// Each call replaces the earlier arming, so a tunnel answered with 200 pushes the next check back
// to 7 s from then. Without health checks this does nothing.
void Client::armHealth() {
  std::lock_guard lk(timerMu_);
  if (timer_) timer_->Reset(HealthInterval);
}

Task<void> Client::runHealth(std::weak_ptr<Client> weak) {
  // Holds the client for the whole check; if it is already gone, the firing is ignored.
  auto self = weak.lock();
  if (!self || self->ctx_->Done()) co_return;
  auto [ctx, cancel] = Context::WithTimeout(self->ctx_, HealthInterval);
  // The error is dropped, but HealthCheck re-arms the timer on failure too, so the checks go on,
  // and the next one dials anew if the connection is no longer usable.
  co_await self->HealthCheck(ctx);
  cancel();
}

http::Request Client::request(const std::string& authority, std::string_view userAgent) const {
  http::Request req;
  req.Method = "CONNECT";
  req.Url.Scheme = "https";
  // The authority names what is tunnelled: "host:port" or one of the magic names.
  if (auto hp = SplitHostPort(authority)) {
    // "example.org:443" gives host "example.org" and port "443"; a name that does not split goes
    // whole into the host.
    req.Url.Host = hp->first;
    req.Url.Port = hp->second;
  } else {
    req.Url.Host = authority;
  }
  req.Url.Target = "/";
  req.Headers.Set("User-Agent", std::string(userAgent));
  req.Headers.Set("Proxy-Authorization", auth_);
  return req;
}

httpConnPtr Client::roundTrip(const std::string& authority, std::string_view userAgent, bool queued) {
  // The first tunnel arms the timer, so construction alone sends no health request.
  std::call_once(started_, [this] { armHealth(); });
  tunnelWriterPtr writer;
  http::ReaderPtr body;
  std::function<void()> closeBody;
  if (queued) {
    auto q = std::make_shared<frameQueue>();
    writer = std::make_shared<queueWriter>(q);
    body = std::make_shared<queueBody>(q);
    closeBody = [q] { q->Close(); };
  } else {
    auto ends = net::deadline::Pipe();
    auto r = ends.first, w = ends.second;
    writer = std::make_shared<pipeWriter>(w);
    body = std::make_shared<pipeBody>(r);
    closeBody = [r, w] {
      // Both ends are closed, so neither a reader nor a writer of the pipe is left waiting.
      r->Close();
      w->Close();
    };
  }
  auto conn = std::make_shared<httpConn>(writer, HostPort(), HostPort());
  // Counted before the answer arrives, so the pool sees tunnels still being opened as load.
  count_->fetch_add(1);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The flag makes a repeated close count once. The counter is held by shared pointer because a
  // tunnel may outlive its client.
  conn->setCloseFn([count = count_, done] {
    if (!done->exchange(true)) count->fetch_sub(1);
  });
  // Derived from the client and not from the caller of Dial, whose context may end as soon as Dial
  // returns.
  auto [ctx, cancel] = Context::WithCancel(ctx_);
  conn->setCancel(cancel);
  auto req = request(authority, userAgent);
  req.Body = body;
  req.StreamBody = true;
  std::weak_ptr<Client> weak = weak_from_this();
  // A weak pointer, so a pending request does not prolong the client's life.
  auto on200 = [weak] {
    if (auto self = weak.lock()) self->armHealth();
  };
  runtime::Spawn(sendRequest(rt_, std::move(req), conn, std::move(closeBody), ctx, cancel, on200));
  return conn;
}

// The caller's context is ignored, and a refused or failed request shows up on the returned
// tunnel, not in this result.
Result<net::ConnPtr> Client::Dial(ContextPtr, const std::string& address) {
  return net::ConnPtr(std::make_shared<tcpConn>(roundTrip(address, TCPUserAgent())));
}

Result<std::shared_ptr<clientPacketConn>> Client::ListenPacket(ContextPtr) {
  return std::make_shared<clientPacketConn>(roundTrip(std::string(UDPMagicAddress), UDPUserAgent, true));
}

Result<IcmpConnPtr> Client::ListenICMP(ContextPtr) {
  return std::make_shared<IcmpConn>(roundTrip(std::string(ICMPMagicAddress), ICMPUserAgent));
}

Task<Error> Client::HealthCheck(ContextPtr ctx) {
  auto self = shared_from_this();
  auto rt = rt_;
  auto req = request(std::string(HealthCheckMagicAddress), HealthUserAgent);
  // No tunnel needs the addresses here, and both transports accept a null pointer for them.
  auto res = co_await rt->RoundTrip(ctx, std::move(req), nullptr);
  Error out;
  if (!res) {
    out = res.error();
  } else {
    res->Body->Close();
    if (res->StatusCode != 200) out = Errorf("unexpected status code: %d", int64_t(res->StatusCode));
  }
  armHealth();
  co_return out;
}

// The client stays usable: the transport is left without a connection and the next request dials
// one.
void Client::ResetConnections() {
  rt_->CloseConnections();
  armHealth();
}

// Stops the timer but leaves the client's context alone; the destructor cancels that.
Error Client::Close() {
  rt_->CloseConnections();
  std::lock_guard lk(timerMu_);
  if (timer_) timer_->Stop();
  return {};
}

// PoolClient -----------------------------------------------------------------------------------------------

Result<PoolClientPtr> PoolClient::NewPoolClient(ContextPtr ctx, ClientOptions opt, HealthTimerFactory timers) {
  // The defaults apply when all three are 0. A single non-zero value leaves the others at 0, which
  // getClient reads as unset.
  if (opt.MaxConnections == 0 && opt.MinStreams == 0 && opt.MaxStreams == 0) {
    opt.MaxConnections = 8;
    opt.MinStreams = 5;
  }
  auto p = std::make_shared<PoolClient>();
  p->maxConnections_ = opt.MaxConnections;
  p->minStreams_ = opt.MinStreams;
  p->maxStreams_ = opt.MaxStreams;
  p->ctx_ = ctx;
  p->opt_ = std::move(opt);
  p->timers_ = std::move(timers);
  // Building one client now reports bad options to the caller of NewPoolClient instead of at the
  // first tunnel.
  auto c = Client::NewClient(ctx, p->opt_, p->timers_);
  if (!c) return Fail(c.error());
  p->clients_.push_back(*c);
  return p;
}

Result<ClientPtr> PoolClient::getClient() {
  std::lock_guard lk(mu_);
  ClientPtr best;
  // The strict comparison lets the earliest client win a tie.
  for (const auto& c : clients_)
    if (!best || c->Count() < best->Count()) best = c;
  // Runs with mu_ already held, so it must not lock it again. NewClient does not dial, so the lock
  // is not held over network work.
  auto build = [this]() -> Result<ClientPtr> {
    auto c = Client::NewClient(ctx_, opt_, timers_);
    if (!c) return Fail(c.error());
    clients_.push_back(*c);
    return *c;
  };
  if (!best) return build();
  const int64_t n = best->Count();
  if (n == 0) return best;
  // With the defaults 8 and 5, a least count of 4 reuses that client, while 5 builds another until
  // there are 8; from then on the least loaded one is taken whatever its count. A set connection
  // limit also means that maxStreams_ is not looked at.
  if (maxConnections_ >= 1) {
    if (int64_t(clients_.size()) >= maxConnections_ || n < minStreams_) return best;
    return build();
  }
  // Without a connection limit, a maxStreams_ of 4 reuses a client holding 3 tunnels and builds a
  // new one at 4. If it is 0, any busy client leads to a new one.
  if (maxStreams_ > 0 && n < maxStreams_) return best;
  return build();
}

Result<net::ConnPtr> PoolClient::Dial(ContextPtr ctx, const std::string& address) {
  auto c = getClient();
  if (!c) return Fail(c.error());
  return (*c)->Dial(std::move(ctx), address);
}

Result<std::shared_ptr<clientPacketConn>> PoolClient::ListenPacket(ContextPtr ctx) {
  auto c = getClient();
  if (!c) return Fail(c.error());
  return (*c)->ListenPacket(std::move(ctx));
}

Result<IcmpConnPtr> PoolClient::ListenICMP(ContextPtr ctx) {
  auto c = getClient();
  if (!c) return Fail(c.error());
  return (*c)->ListenICMP(std::move(ctx));
}

Error PoolClient::Close() {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (auto& c : clients_)
    if (auto e = c->Close()) errs.push_back(e);
  // Drops the pool's references; a client nobody else holds is destroyed here, which cancels its
  // context. A later getClient finds the list empty and builds a new client.
  clients_.clear();
  if (errs.empty()) return {};
  std::string text;
  for (const auto& e : errs) text += (text.empty() ? "" : "\n") + e.Text();
  return Error::Wrap(text, errs);
}

std::vector<ClientPtr> PoolClient::Clients() const {
  std::lock_guard lk(mu_);
  // Returns a copy taken under the lock, so the caller can walk it while the pool changes; the
  // copied pointers also keep those clients alive.
  return clients_;
}

}  // namespace korvel::trusttunnel
