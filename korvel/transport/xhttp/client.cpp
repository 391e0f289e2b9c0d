/*
 * Dials byte connections over HTTP requests in three modes. In stream-one a single request carries
 * both directions; in stream-up a GET brings the download and one long request takes the upload;
 * in packet-up the upload is cut into numbered posts instead. Each dial takes its transports from
 * getTransport, builds its requests, spawns the one that brings the download and waits in
 * awaitConnected until that has a connection or has failed. The download body reaches the
 * connection through a WaitReadCloser, so Dial can return before the response does. With a reuse
 * configuration the transports are loans from a ReuseManager, counted back in when they are
 * closed.
 */
#include <openssl/rand.h>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/pipe.h"
#include "korvel/transport/xhttp/internal.h"

namespace korvel::xhttp {
namespace {

using Clock = std::chrono::steady_clock;

void closeTransport(const TransportPtr& t) {
  if (t) httputils::CloseTransport(*t);
}

// Forwards RoundTrip only, so closing it closes nothing.
class onlyRoundTripper final : public Transport {
 public:
  explicit onlyRoundTripper(TransportPtr t) : t_(std::move(t)) {}
  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, Request req) override {
    // The local copy keeps the transport alive for the whole exchange, even if this wrapper is
    // destroyed while the coroutine is suspended.
    auto t = t_;
    co_return co_await t->RoundTrip(std::move(ctx), std::move(req));
  }

 private:
  TransportPtr t_;
};

// A request body read from a pipe end.
class pipeReader final : public http::Reader {
 public:
  explicit pipeReader(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }

 private:
  net::ConnPtr c_;
};

// The download side: settled once with the response body or an error.
class WaitReadCloser final : public byteSource {
 public:
  void Set(http::BodyPtr b) { setup(std::move(b), Error()); }
  void CloseWithError(Error e) { setup(nullptr, std::move(e)); }

  // Waits until setup closes wait_, then copies the outcome under the lock and reads outside it,
  // so that Close can get the lock and close the body while a read is pending.
  Task<Result<size_t>> Read(std::span<std::byte> b) override {
    co_await wait_.Recv();
    http::BodyPtr body;
    Error err;
    {
      std::lock_guard lk(mu_);
      body = rc_;
      err = err_;
    }
    if (!body) co_return Fail(err);
    co_return co_await body->Read(b);
  }
  Error Close() override {
    // Before the response is there, this settles the reader with an error, which wakes a waiting
    // Read and makes setup close a body that arrives later. Once settled it changes nothing, and
    // the body held is closed below.
    setup(nullptr, ErrNetClosing());
    std::lock_guard lk(mu_);
    if (rc_) rc_->Close();
    return {};
  }
  // The settled error, once settled.
  Error Err() {
    std::lock_guard lk(mu_);
    return err_;
  }

 private:
  void setup(http::BodyPtr b, Error e) {
    {
      std::lock_guard lk(mu_);
      if (settled_) {
        // The first outcome stands. A body that comes too late has no reader and must be closed
        // here, or its request would stay open.
        if (b) b->Close();
        return;
      }
      settled_ = true;
      rc_ = std::move(b);
      err_ = std::move(e);
    }
    wait_.Close();
  }
  std::mutex mu_;
  bool settled_ = false;
  http::BodyPtr rc_;
  Error err_;
  Chan<int> wait_{0};
};

// What a dial shares with its request task. connected has room for one signal, so the trace and
// runRequest can both report with TrySend without waiting, whether or not the dial is still
// listening.
struct dialState {
  ContextPtr reqCtx;
  CancelFunc cancel;
  std::shared_ptr<WaitReadCloser> reader = std::make_shared<WaitReadCloser>();
  Chan<int> connected{1};
  std::shared_ptr<splitConn> conn;
};

std::string baseURL(const Config& c) { return "https://" + c.Host + c.NormalizedPath(); }

Result<Request> newRequest(const Config& c, std::string method) {
  auto u = http::URL::Parse(baseURL(c));
  if (!u) return Fail(u.error());
  Request r;
  r.Method = std::move(method);
  r.Url = std::move(*u);
  return r;
}

// The GET that carries a session's download, on the download side's configuration.
Result<Request> downloadRequest(const Config& dc, std::string_view sid) {
  auto r = newRequest(dc, "GET");
  if (!r) return Fail(r.error());
  if (auto e = dc.FillDownloadRequest(*r, sid)) return Fail(e);
  r->Headers.Set("Host", dc.Host);
  return r;
}

// The request task: settles the reader from the answer.
Task<void> runRequest(TransportPtr t, ContextPtr ctx, Request req, std::shared_ptr<dialState> st, std::string what,
                      bool anyOK) {
  auto r = co_await t->RoundTrip(ctx, std::move(req));
  if (!r) {
    // The error must be in place before connected is closed, because awaitConnected asks the
    // reader for the reason as soon as the channel fails.
    st->reader->CloseWithError(r.error());
    st->connected.Close();
    co_return;
  }
  bool ok = anyOK ? (r->StatusCode >= 200 && r->StatusCode < 300) : r->StatusCode == 200;
  if (!ok) {
    r->Body->Close();
    // A bad status does not fail the dial: connected is still signalled below, and the error comes
    // out of the connection's reads.
    st->reader->CloseWithError(Errorf("xhttp %s bad status: %s", what, r->Status));
  } else {
    st->reader->Set(r->Body);
  }
  // A transport that reported no connection still answered: the dial is over.
  st->connected.TrySend(0);
}

// Runs the upload request of stream-up, whose dial has already succeeded by then. A failure or a
// status outside 200 to 299 is therefore reported by closing the write end of the pipe, so that
// writers do not wait on a request that is over. The answer's body carries no data for the
// connection and is read and dropped.
Task<void> drainUpload(TransportPtr t, ContextPtr ctx, Request req, net::ConnPtr pipeWrite) {
  auto r = co_await t->RoundTrip(ctx, std::move(req));
  if (!r) {
    pipeWrite->Close();
    co_return;
  }
  (void)co_await r->Body->ReadAll();
  r->Body->Close();
  if (r->StatusCode < 200 || r->StatusCode >= 300) pipeWrite->Close();
}

// Waits for the download's connection; Dial's outcome.
Task<Error> awaitConnected(std::shared_ptr<dialState> st, ContextPtr dialCtx) {
  // The channel is a parameter, not a capture: parameters are copied into the coroutine's frame,
  // while captures would live in the lambda object.
  auto recv = [](Chan<int> c) -> Task<Result<>> {
    auto r = co_await c.Recv();
    if (!r) co_return Fail(ErrChanClosed());
    co_return Result<>{};
  };
  auto r = co_await WithContext(recv(st->connected), dialCtx);
  if (r) co_return Error();
  // The order decides which error the caller sees: the end of its own context comes first, then
  // the reason the request left in the reader.
  if (dialCtx->Done()) co_return dialCtx->Err();
  Error e = st->reader->Err();
  co_return e ? e : Error("xhttp: request failed");
}

// The request context hangs on the client's context and not on the dial's, because the connection
// must go on after the context given to Dial has ended. During the dial, dialTie links the two.
std::shared_ptr<dialState> newDial(const ContextPtr& clientCtx) {
  auto st = std::make_shared<dialState>();
  auto [ctx, cancel] = Context::WithCancel(clientCtx);
  st->reqCtx = ctx;
  st->cancel = cancel;
  return st;
}

// The download (or only) request's context: its trace fills the addresses and reports the connection.
ContextPtr tracedContext(const std::shared_ptr<dialState>& st, std::shared_ptr<httputils::NetAddr> addr) {
  auto trace = std::make_shared<httputils::ClientTrace>();
  std::weak_ptr<dialState> weak = st;
  trace->GotConn = [addr, weak](const HostPort& local, const HostPort& remote) {
    // The addresses are written before the signal, so they are filled in when the signal lets Dial
    // return. The weak pointer keeps the trace from holding the dial state alive.
    addr->localAddr = local;
    addr->remoteAddr = remote;
    if (auto s = weak.lock()) s->connected.TrySend(0);
  };
  return httputils::WithClientTrace(st->reqCtx, std::move(trace));
}

// ---- packet-up writer ----

class PacketUpWriter final : public byteSink, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  // Gathers written bytes and posts them in batches of at most maxEach bytes. The first byte of a
  // batch arms a timer with a delay drawn from interval, and the timer's flush posts what has
  // gathered by then. maxEach is raised to 1 at least, since Write could make no progress with 0.
  PacketUpWriter(ContextPtr parent, std::shared_ptr<const Config> cfg, int64_t maxEach, Range interval,
                 std::string sessionID, TransportPtr t)
      : cfg_(std::move(cfg)), maxEach_(std::max<int64_t>(1, maxEach)), interval_(interval),
        sessionID_(std::move(sessionID)), transport_(std::move(t)) {
    auto [c, cancel] = Context::WithCancel(parent);
    ctx_ = c;
    cancel_ = cancel;
  }

  // Returns once everything is buffered, not once it is posted, so a failed post shows up in a
  // later Write. With maxEach_ at 1000, a Write of 2500 bytes into an empty buffer fills 1000,
  // waits for a flush, fills 1000 more, waits again, and leaves 500 to the next timer.
  Task<Result<size_t>> Write(std::span<const std::byte> p) override {
    std::unique_lock lk(mu_);
    if (flushErr_) co_return Fail(flushErr_);
    size_t off = 0;
    while (off < p.size()) {
      if (!timerArmed_) {
        timerArmed_ = true;
        runtime::Spawn(timer(shared_from_this(), ++timerGen_, std::chrono::milliseconds(interval_.Rand())));
      }
      // Room can be 0 after a wait: a flush already posting when this call filled the buffer ends
      // with an earlier batch, and this one is still there. The loop then takes nothing and waits
      // for the next flush.
      size_t room = static_cast<size_t>(maxEach_) - std::min(buf_.size(), static_cast<size_t>(maxEach_));
      size_t take = std::min(p.size() - off, room);
      buf_.append(reinterpret_cast<const char*>(p.data()) + off, take);
      off += take;
      if (static_cast<int64_t>(buf_.size()) >= maxEach_) {
        // The count is compared so that a wakeup without a finished flush goes back to waiting. A
        // full buffer does not post at once but waits for its timer, which keeps the posts spaced
        // out.
        uint64_t seen = flushes_;
        while (flushes_ == seen) co_await flushed_.Wait(lk);
        if (flushErr_) co_return Fail(flushErr_);
      }
    }
    co_return p.size();
  }

  Error Close() override {
    if (closing_.exchange(true)) return {};
    runtime::Spawn(closeTask(shared_from_this()));
    return {};
  }

 private:
  // Gives the last flush one second, then cancels the context, which ends a post still under way,
  // and closes the upload transport. It runs as a task of its own so that Close returns at once,
  // and self keeps the writer alive until it is done.
  static Task<void> closeTask(std::shared_ptr<PacketUpWriter> self) {
    auto done = std::make_shared<Chan<int>>(0);
    runtime::Spawn([](std::shared_ptr<PacketUpWriter> s, std::shared_ptr<Chan<int>> d) -> Task<void> {
      co_await s->flush(0);
      d->Close();
    }(self, done));
    co_await FirstOf(done->Recv(), Sleep(std::chrono::seconds(1)));
    self->cancel_();
    closeTransport(self->transport_);
  }

  static Task<void> timer(std::shared_ptr<PacketUpWriter> self, uint64_t gen, std::chrono::milliseconds d) {
    co_await Sleep(d);
    co_await self->flush(gen);
  }

  // gen 0: a flush by Close, whatever timer is armed.
  Task<void> flush(uint64_t gen) {
    // Serialises posts: a post's whole exchange runs under the turn.
    if (auto t = co_await turn_.Recv(); !t) co_return;
    std::unique_lock lk(mu_);
    // A timer whose batch was already taken by another flush is stale. If it was armed with 1 and
    // the flush of Close has moved timerGen_ to 2, it hands back the turn and leaves the buffer
    // alone. Arming increments first, so a timer's number starts at 1 and does not clash with the
    // 0 of Close.
    if (gen != 0 && gen != timerGen_) {
      lk.unlock();
      turn_.TrySend(0);
      co_return;
    }
    // Disarmed before the post, so that bytes written during the exchange arm a timer of their
    // own.
    timerArmed_ = false;
    ++timerGen_;
    if (!flushErr_ && !buf_.empty()) {
      std::string batch = std::move(buf_);
      buf_.clear();
      // The lock is released for the exchange, so Write can fill the next batch meanwhile; turn_
      // alone keeps a second post from starting.
      lk.unlock();
      Error e = co_await post(std::move(batch));
      lk.lock();
      if (e && !flushErr_) flushErr_ = e;
    }
    // Counted even after an error or with an empty buffer, as writers waiting in Write must wake
    // to see flushErr_.
    ++flushes_;
    flushed_.Broadcast();
    lk.unlock();
    turn_.TrySend(0);
  }

  Task<Error> post(std::string batch) {
    auto req = newRequest(*cfg_, cfg_->GetNormalizedUplinkHTTPMethod());
    if (!req) co_return req.error();
    // seq_ needs no lock because post runs under the turn. Posts are numbered 0, 1, 2 in the order
    // of their bytes, and after a failure flush sends no more, so no later batch follows a gap.
    std::string seq = std::to_string(seq_++);
    if (auto e = cfg_->FillPacketRequest(*req, sessionID_, seq, std::move(batch))) co_return e;
    req->Headers.Set("Host", cfg_->Host);
    auto t = transport_;
    auto r = co_await t->RoundTrip(ctx_, std::move(*req));
    if (!r) co_return r.error();
    (void)co_await r->Body->ReadAll();
    r->Body->Close();
    if (r->StatusCode != 200) co_return Errorf("xhttp packet-up bad status: %s", r->Status);
    co_return Error();
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  int64_t maxEach_;
  Range interval_;
  std::string sessionID_;
  TransportPtr transport_;
  std::mutex mu_;
  condition flushed_;
  uint64_t flushes_ = 0;
  uint64_t seq_ = 0;
  std::string buf_;
  bool timerArmed_ = false;
  uint64_t timerGen_ = 0;
  Error flushErr_;
  std::atomic<bool> closing_{false};
  // A channel holding one token serves as a lock that may be held across co_await: Recv takes the
  // turn and TrySend gives it back.
  Chan<int> turn_ = [] {
    Chan<int> c(1);
    c.TrySend(0);
    return c;
  }();
};

}  // namespace

std::string newSessionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += hex[c >> 4];
    s += hex[c & 15];
  }
  return s;
}

// ---- reuse ----

void reuseEntry::release(Clock::time_point now) {
  // Closes the transport when the last loan is back and the entry can serve no more: requests used
  // up, reuses used up, or its time over. An entry with a default unreusableAt has no time limit.
  // An idle entry that is still good stays open for the next loan.
  int32_t left = --openUsage;
  if (left < 0) {
    openUsage = 0;
    left = 0;
  }
  if (left > 0) return;
  if (leftRequests.load() <= 0 || (maxReuseTimes > 0 && reuseCount.load() >= maxReuseTimes) ||
      (unreusableAt != Clock::time_point{} && now > unreusableAt))
    close();
}

void reuseEntry::close() {
  // The exchange lets release, cleanupLocked and ReuseManager::Close all call this, while the
  // transport is closed once.
  if (closed.exchange(true)) return;
  closeTransport(transport);
}

namespace {
// One loan of a pooled transport. Closing it gives the loan back and does not itself close the
// shared transport; the destructor does the same for a holder that did not close it, and removed_
// keeps a loan from being returned twice.
class reuseTransport final : public Transport, public httputils::closerTransport {
 public:
  reuseTransport(std::shared_ptr<reuseEntry> e, std::weak_ptr<ReuseManager> m, std::function<void(reuseEntry&)> rel)
      : entry_(std::move(e)), manager_(std::move(m)), release_(std::move(rel)) {}
  ~reuseTransport() override { Close(); }
  Task<Result<http::Response>> RoundTrip(ContextPtr ctx, Request req) override {
    auto t = entry_->transport;
    co_return co_await t->RoundTrip(std::move(ctx), std::move(req));
  }
  Error Close() override {
    if (!removed_.exchange(true)) release_(*entry_);
    return {};
  }

 private:
  std::shared_ptr<reuseEntry> entry_;
  std::weak_ptr<ReuseManager> manager_;
  std::function<void(reuseEntry&)> release_;
  std::atomic<bool> removed_{false};
};
}  // namespace

Result<ReuseManagerPtr> ReuseManager::New(const ReuseConfig* c, TransportMaker maker, ClockFn clock) {
  // No configuration is not an error: the result holds a null manager, which the caller must test
  // for before using it.
  if (!c) return ReuseManagerPtr();
  auto m = ResolveManagerConfig(c);
  if (!m) return Fail(m.error());
  auto e = ResolveEntryConfig(c);
  if (!e) return Fail(e.error());
  auto r = std::make_shared<ReuseManager>();
  // These two limits are drawn once and hold for the manager's life; the ranges kept below are
  // drawn anew for each entry.
  r->maxConcurrency = static_cast<int>(m->MaxConcurrency.Rand());
  r->maxConnections = static_cast<int>(m->MaxConnections.Rand());
  r->cMaxReuseTimes_ = e->CMaxReuseTimes;
  r->hMaxRequestTimes_ = e->HMaxRequestTimes;
  r->hMaxReusableSecs_ = e->HMaxReusableSecs;
  r->maker_ = std::move(maker);
  r->clock_ = clock ? std::move(clock) : ClockFn([] { return Clock::now(); });
  return r;
}

void ReuseManager::cleanupLocked(Clock::time_point now) {
  std::vector<std::shared_ptr<reuseEntry>> keep;
  for (auto& e : entries_) {
    if (e->closed) continue;
    // An entry still on loan stays in the list even when spent, so that it counts towards
    // maxConnections; release closes it when its last loan ends.
    if (e->openUsage.load() == 0 &&
        (e->leftRequests.load() <= 0 || (e->unreusableAt != Clock::time_point{} && e->unreusableAt < now))) {
      e->close();
      continue;
    }
    keep.push_back(e);
  }
  entries_.swap(keep);
}

// Finds the entry with the fewest open loans among those with requests and reuses left and below
// maxConcurrency, where a limit of 0 means none. Of equals the oldest wins. Null when no entry
// qualifies.
std::shared_ptr<reuseEntry> ReuseManager::pickLocked() {
  std::shared_ptr<reuseEntry> best;
  for (auto& e : entries_) {
    if (e->closed || e->leftRequests.load() <= 0) continue;
    if (e->maxReuseTimes > 0 && e->reuseCount.load() >= e->maxReuseTimes) continue;
    if (maxConcurrency > 0 && e->openUsage.load() >= maxConcurrency) continue;
    if (!best || e->openUsage.load() < best->openUsage.load()) best = e;
  }
  return best;
}

std::shared_ptr<reuseEntry> ReuseManager::newEntryLocked(Clock::time_point now) {
  auto e = std::make_shared<reuseEntry>();
  e->transport = maker_();
  e->leftRequests = hMaxRequestTimes_.Max > 0 ? static_cast<int32_t>(hMaxRequestTimes_.Rand()) : 1073741823;
  if (hMaxReusableSecs_.Max > 0) e->unreusableAt = now + std::chrono::seconds(hMaxReusableSecs_.Rand());
  if (cMaxReuseTimes_.Max > 0) e->maxReuseTimes = static_cast<int32_t>(cMaxReuseTimes_.Rand());
  entries_.push_back(e);
  return e;
}

TransportPtr ReuseManager::GetTransport() {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  cleanupLocked(now);
  std::shared_ptr<reuseEntry> e;
  // Below maxConnections a loan gets a new entry, and sharing starts once that many exist: with 3,
  // the first three loans open their own and the fourth goes to the least used. With
  // maxConnections at 0, existing entries are shared from the second loan on. A null from
  // pickLocked leads to a new entry too.
  if (!entries_.empty() && (maxConnections <= 0 || static_cast<int>(entries_.size()) >= maxConnections))
    e = pickLocked();
  // The loan that creates an entry is not counted as a reuse, so a maxReuseTimes of 2 allows three
  // loans. leftRequests below does count it: 3 there also means three.
  if (e) ++e->reuseCount;
  else e = newEntryLocked(now);
  ++e->openUsage;
  if (e->leftRequests.load() > 0) --e->leftRequests;
  std::weak_ptr<ReuseManager> weak = weak_from_this();
  auto clock = clock_;
  // The manager is held weakly, so a loan does not keep it alive. If it is gone, nothing can lend
  // the entry any more and the release needs no lock.
  return std::make_shared<reuseTransport>(e, weak, [weak, clock](reuseEntry& en) {
    // Under the manager's lock: a lending in between could otherwise pick the entry just before it closes.
    if (auto m = weak.lock()) {
      std::lock_guard lk(m->mu_);
      en.release(clock());
    } else {
      en.release(clock());
    }
  });
}

// Closes entries that are still on loan too. Their later release finds closed set and does not
// close the transport again.
void ReuseManager::Close() {
  std::lock_guard lk(mu_);
  for (auto& e : entries_) e->close();
  entries_.clear();
}

size_t ReuseManager::EntryCount() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& e : entries_)
    if (!e->closed) ++n;
  return n;
}

// ---- the client ----

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  auto c = std::make_shared<Client>(Private{});
  c->cfg_ = o.Cfg;
  c->mode_ = o.Cfg->EffectiveMode(o.Reality);
  if (c->mode_ != "stream-one" && c->mode_ != "stream-up" && c->mode_ != "packet-up")
    return Fail(Errorf("xhttp mode %s is not implemented yet", c->mode_));
  auto a = o.Cfg->GetNormalizedScMaxEachPostBytes();
  if (!a) return Fail(a.error());
  auto b = o.Cfg->GetNormalizedScMinPostsIntervalMs();
  if (!b) return Fail(b.error());
  c->scMaxEachPostBytes_ = *a;
  c->scMinPostsIntervalMs_ = *b;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  c->ctx_ = ctx;
  c->cancel_ = cancel;
  c->makeTransport_ = o.Upload;
  c->makeDownloadTransport_ = o.Download;
  if (o.Cfg->ReuseConfig) {
    auto m = ReuseManager::New(&*o.Cfg->ReuseConfig, o.Upload);
    if (!m) return Fail(m.error());
    c->uploadManager_ = *m;
    std::weak_ptr<ReuseManager> wm = *m;
    // The closure owns the manager, and the loans made through it replace direct calls of the
    // maker.
    c->makeTransport_ = [mgr = *m] { return mgr->GetTransport(); };
    if (o.Cfg->DownloadConfig) {
      if (!o.Download) return Fail(Error("xhttp: download manager requires download transport maker"));
      // The download side has its own reuse settings. Without them New returns a null manager, and
      // the plain download maker set above stays in use.
      const auto& dc = o.Cfg->DownloadConfig->ReuseConfig;
      auto dm = ReuseManager::New(dc ? &*dc : nullptr, o.Download);
      if (!dm) return Fail(dm.error());
      c->downloadManager_ = *dm;
      if (*dm) c->makeDownloadTransport_ = [mgr = *dm] { return mgr->GetTransport(); };
    }
  }
  return c;
}

// Cancels ctx_, the parent of the request contexts, so connections still open end together with
// their client.
Client::~Client() { Close(); }

Error Client::Close() {
  if (cancel_) cancel_();
  if (uploadManager_) uploadManager_->Close();
  if (downloadManager_) downloadManager_->Close();
  return {};
}

// Without a download maker both directions share one transport. The wrapper lets a connection
// close its download side without cutting off the upload, which packet-up still needs for its last
// batch.
std::pair<TransportPtr, TransportPtr> Client::getTransport() {
  auto up = makeTransport_();
  TransportPtr down = makeDownloadTransport_ ? makeDownloadTransport_() : std::make_shared<onlyRoundTripper>(up);
  return {up, down};
}

Task<Result<net::ConnPtr>> Client::Dial(ContextPtr ctx) {
  if (ctx_->Done()) co_return Fail(ctx_->Err());
  // Holds the client for the whole dial, since the mode's coroutine goes on using its members
  // after each suspension.
  auto self = shared_from_this();
  if (mode_ == "stream-one") co_return co_await dialStreamOne(std::move(ctx));
  if (mode_ == "stream-up") co_return co_await dialStreamUp(std::move(ctx));
  co_return co_await dialPacketUp(std::move(ctx));
}

namespace {
// Cancels the requests when the dial's context ends before Dial returns.
struct dialTie {
  Context::Registration reg;
  ~dialTie() { reg.Stop(); }
};
}  // namespace

Task<Result<net::ConnPtr>> Client::dialStreamOne(ContextPtr ctx) {
  auto [up, down] = getTransport();
  (void)down;
  auto st = newDial(ctx_);
  // If the dial's context ends first, this cancels the request. The destructor of tie removes the
  // link when the function returns, so a later end of that context does not touch the finished
  // connection.
  dialTie tie{ctx->AfterFunc([c = st->cancel] { c(); })};
  auto [pr, pw] = net::deadline::Pipe();
  auto reqCtx = st->reqCtx;
  auto cancel = st->cancel;
  auto conn = std::make_shared<splitConn>(std::make_shared<connSink>(pw), st->reader, [pr = pr, up = up, cancel] {
    pr->Close();
    closeTransport(up);
    cancel();
  });
  auto release = [&] { conn->Close(); };
  auto req = newRequest(*cfg_, cfg_->GetNormalizedUplinkHTTPMethod());
  if (!req) {
    release();
    co_return Fail(req.error());
  }
  req->Body = std::make_shared<pipeReader>(pr);
  // The session id is empty because one request carries both directions, and there is no second
  // one to match it with.
  if (auto e = cfg_->FillStreamRequest(*req, "")) {
    release();
    co_return Fail(e);
  }
  req->Headers.Set("Host", cfg_->Host);
  runtime::Spawn(runRequest(up, tracedContext(st, conn->addr), std::move(*req), st, "stream-one", true));
  if (auto e = co_await awaitConnected(st, ctx)) {
    release();
    co_return Fail(e);
  }
  co_return conn;
}

Task<Result<net::ConnPtr>> Client::dialStreamUp(ContextPtr ctx) {
  auto [up, down] = getTransport();
  auto st = newDial(ctx_);
  dialTie tie{ctx->AfterFunc([c = st->cancel] { c(); })};
  const std::string sid = newSessionID();
  auto [pr, pw] = net::deadline::Pipe();
  auto cancel = st->cancel;
  auto conn = std::make_shared<splitConn>(std::make_shared<connSink>(pw), st->reader, [pr = pr, up = up, down = down, cancel] {
    pr->Close();
    closeTransport(up);
    closeTransport(down);
    cancel();
  });
  auto release = [&] { conn->Close(); };
  const Config& dc = downloadCfg();
  // Both requests are built before either is sent, so a configuration error fails the dial without
  // leaving half a session at the server. They carry the same sid, which ties them together there.
  auto dreq = downloadRequest(dc, sid);
  if (!dreq) {
    release();
    co_return Fail(dreq.error());
  }
  auto ureq = newRequest(*cfg_, cfg_->GetNormalizedUplinkHTTPMethod());
  if (!ureq) {
    release();
    co_return Fail(ureq.error());
  }
  ureq->Body = std::make_shared<pipeReader>(pr);
  if (auto e = cfg_->FillStreamRequest(*ureq, sid)) {
    release();
    co_return Fail(e);
  }
  ureq->Headers.Set("Host", cfg_->Host);
  runtime::Spawn(runRequest(down, tracedContext(st, conn->addr), std::move(*dreq), st, "stream-up download", false));
  if (auto e = co_await awaitConnected(st, ctx)) {
    release();
    co_return Fail(e);
  }
  // Started after the download has its connection. From here on the outcome of the upload no
  // longer affects the dial.
  runtime::Spawn(drainUpload(up, st->reqCtx, std::move(*ureq), pw));
  co_return conn;
}

Task<Result<net::ConnPtr>> Client::dialPacketUp(ContextPtr ctx) {
  auto [up, down] = getTransport();
  auto st = newDial(ctx_);
  dialTie tie{ctx->AfterFunc([c = st->cancel] { c(); })};
  const std::string sid = newSessionID();
  // The writer hangs on ctx_ and not on the request context, so the cancel in the closure below
  // does not abort the last batch. It also owns up and closes it after that batch, which is why
  // the closure closes down alone. The batch size is drawn once per connection, the interval for
  // each timer.
  auto writer = std::make_shared<PacketUpWriter>(ctx_, cfg_, scMaxEachPostBytes_.Rand(), scMinPostsIntervalMs_, sid, up);
  auto cancel = st->cancel;
  auto conn = std::make_shared<splitConn>(writer, st->reader, [down = down, cancel] {
    closeTransport(down);
    cancel();
  });
  auto release = [&] { conn->Close(); };
  const Config& dc = downloadCfg();
  auto dreq = downloadRequest(dc, sid);
  if (!dreq) {
    release();
    co_return Fail(dreq.error());
  }
  runtime::Spawn(runRequest(down, tracedContext(st, conn->addr), std::move(*dreq), st, "packet-up download", false));
  if (auto e = co_await awaitConnected(st, ctx)) {
    release();
    co_return Fail(e);
  }
  co_return conn;
}

}  // namespace korvel::xhttp
