/*
 * Carries many streams over a few KCP sessions, for both ends of the tunnel. On the client,
 * OpenStream takes the next slot in turn, has createConn dial and stack session, optional
 * compression and multiplexer when the slot has no usable session, and returns a stream counted
 * against that session. The server accepts sessions from one socket, builds the same stack and
 * gives each stream a handler task. connMu_ serialises slot choice and dialling, while mu_ guards
 * the closed flag and the list that Close walks.
 */
#include "korvel/transport/kcptun/kcptun.h"

#include <random>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/base/thread_rng.h"
#include "korvel/log/log.h"
#include "korvel/transport/kcptun/session.h"
#include "korvel/transport/kcptun/snappy.h"

namespace korvel::kcptun {

using namespace std::chrono_literals;

// Zero means unset, so a DataShard written as 0 becomes 10 just like an omitted one. Run this
// before NewBlock and SmuxConfigOf, which use the fields as they find them.
void Config::FillDefaults() {
  auto def = [](int64_t& v, int64_t d) {
    if (v == 0) v = d;
  };
  if (Key.empty()) Key = std::string(kDefaultKey);
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  def(Conn, 1);
  def(ScavengeTTL, 600);
  def(MTU, 1350);
  def(SndWnd, 128);
  def(RcvWnd, 512);
  def(DataShard, 10);
  def(ParityShard, 3);
  def(Interval, 50);
  def(SockBuf, 4194304);
  def(SmuxVer, 1);
  def(SmuxBuf, 4194304);
  def(FrameSize, 8192);
  def(StreamBuf, 2097152);
  def(KeepAlive, 10);
  struct preset {
    std::string_view mode;
    int64_t nodelay, interval, resend, nc;
  };
  static constexpr preset presets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  // A known mode overrides all four values even when they were configured: "fast" turns the
  // default Interval of 50 into 30. An unknown mode matches nothing and leaves them as given.
  for (const auto& p : presets) {
    if (Mode != p.mode) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = p.resend;
    NoCongestion = p.nc;
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

// An unknown cipher name is replaced in the configuration itself, so Settings() then reports "aes"
// too.
BlockCryptPtr Config::NewBlock() {
  if (!KnownCrypt(Crypt)) Crypt = "aes";
  return NewBlockCrypt(Crypt, DeriveKey(Key));
}

mux::SmuxConfig SmuxConfigOf(const Config& c) {
  mux::SmuxConfig s;
  s.Version = static_cast<int>(c.SmuxVer);
  s.MaxReceiveBuffer = c.SmuxBuf;
  s.MaxStreamBuffer = c.StreamBuf;
  s.MaxFrameSize = c.FrameSize;
  s.KeepAliveDisabled = false;
  s.KeepAliveInterval = std::chrono::seconds(c.KeepAlive);
  // An interval of 10 leaves the multiplexer's own time-out in place; 30 sets it to 90 s, so the
  // time-out stays well above the interval.
  if (s.KeepAliveInterval >= 30s) s.KeepAliveTimeout = 3 * s.KeepAliveInterval;
  return s;
}

namespace {

SessionOptions sessionOptions(const Config& c, const BlockCryptPtr& block) {
  return SessionOptions{block, static_cast<int>(c.DataShard), static_cast<int>(c.ParityShard)};
}

void tune(Session& s, const Config& c) {
  s.SetNoDelay(static_cast<int>(c.NoDelay), static_cast<int>(c.Interval), static_cast<int>(c.Resend),
               static_cast<int>(c.NoCongestion));
  s.SetWindowSize(static_cast<int>(c.SndWnd), static_cast<int>(c.RcvWnd));
  s.SetMtu(static_cast<int>(c.MTU));
  s.SetACKNoDelay(c.AckNodelay);
}

}  // namespace

// A client session and the streams open on it; once the client is closed, the last stream to end closes it.
struct Client::tracked {
  mux::SessionPtr session;
  std::string local;  // the socket's address, for the scavenger's lines
  std::mutex mu;
  size_t streams = 0;
  bool closeWhenIdle = false;

  bool closed() const { return session->IsClosed(); }
  // An idle session stays open for reuse until closeIdle has run. If two streams are open at that
  // moment, the first release leaves 1 and the second reaches 0 and closes. The decision is made
  // under mu, the closing itself after it is dropped.
  void release() {
    bool close;
    {
      std::lock_guard lk(mu);
      streams--;
      close = closeWhenIdle && streams == 0;
    }
    if (close) session->Close();
  }
  void closeIdle() {
    bool close;
    {
      std::lock_guard lk(mu);
      closeWhenIdle = true;
      close = streams == 0;
    }
    if (close) session->Close();
  }
};

namespace {

// A client stream that tells its session when it ends.
class clientStream final : public net::Conn {
 public:
  clientStream(net::ConnPtr c, std::shared_ptr<Client::tracked> t) : c_(std::move(c)), t_(std::move(t)) {}
  ~clientStream() override { done(); }
  net::Task<Result<size_t>> Read(std::span<std::byte> b) override { return c_->Read(b); }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override { return c_->Write(b); }
  Error Close() override {
    auto e = c_->Close();
    done();
    return e;
  }
  Error CloseWrite() override { return c_->CloseWrite(); }
  HostPort LocalAddr() const override { return c_->LocalAddr(); }
  HostPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(net::Deadline t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return c_->SetWriteDeadline(t); }
  net::Wrapper* Upstream() const override { return c_.get(); }

 private:
  // Both Close and the destructor come here. The exchange lets one release through; a second would
  // lower the count for a stream that is still open.
  void done() {
    if (!done_.exchange(true)) t_->release();
  }
  net::ConnPtr c_;
  std::shared_ptr<Client::tracked> t_;
  std::atomic<bool> done_{false};
};

}  // namespace

Result<ClientPtr> Client::New(Config config) {
  config.FillDefaults();
  // The bounds make the later cast to uint16_t lossless and keep numconn_ above zero, which
  // OpenStream divides by. Negative values pass FillDefaults and are stopped here.
  if (config.Conn < 1 || config.Conn > 65535) return Fail(Errorf("kcptun: conn %d out of range 1-65535", config.Conn));
  auto c = std::shared_ptr<Client>(new Client(std::move(config)));
  c->block_ = c->config_.NewBlock();
  c->numconn_ = static_cast<uint16_t>(c->config_.Conn);
  c->muxes_.resize(c->numconn_);
  if (c->config_.AutoExpire > 0) runtime::Spawn(scavenger(c));
  return c;
}

Client::~Client() { stop_.Close(); }

size_t Client::NumSessions() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& w : all_)
    if (auto t = w.lock(); t && !t->closed()) n++;
  return n;
}

net::Task<Result<std::shared_ptr<Client::tracked>>> Client::createConn(ContextPtr ctx, DialFunc dial) {
  auto d = co_await dial(ctx);
  if (!d) co_return Fail(d.error());
  SetSocketOptions(*d->first, config_.SockBuf, config_.DSCP);
  auto& rng = ThreadEngine<std::mt19937_64>();
  const auto conv = static_cast<uint32_t>(rng() >> 32);
  auto kcp = NewClientSession(d->first, d->second, conv, sessionOptions(config_, block_));
  tune(*kcp, config_);
  auto cfg = SmuxConfigOf(config_);
  if (auto e = mux::VerifySmuxConfig(cfg)) {
    // The session's tasks already run and it owns the dialled socket, so dropping the pointer is
    // not enough: Close ends the tasks and closes the socket.
    kcp->Close();
    co_return Fail(e);
  }
  net::ConnPtr conn = kcp;
  if (!config_.NoComp) conn = std::make_shared<CompStream>(std::move(conn));
  auto t = std::make_shared<tracked>();
  t->local = kcp->LocalAddr().String();
  t->session = mux::NewSmuxSession(std::move(conn), true, cfg);
  co_return t;
}

net::Task<Result<net::ConnPtr>> Client::OpenStream(ContextPtr ctx, DialFunc dial) {
  auto self = shared_from_this();
  // Held across the dial, so two callers cannot both fill the same empty slot. It has to be an
  // asynchronous lock because its holder suspends.
  if (!co_await connMu_.Lock()) co_return Fail(ErrClosedPipe());
  struct unlock {
    AsyncLock& l;
    ~unlock() { l.Unlock(); }
  };
  std::shared_ptr<tracked> t;
  {
    unlock u{connMu_};
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrClosedPipe());
    }
    // With three sessions, successive streams use slots 0, 1, 2, 0. A failed dial leaves rr_
    // alone, so the next call tries the same slot again.
    const size_t idx = rr_ % numconn_;
    auto& slot = muxes_[idx];
    const auto now = std::chrono::steady_clock::now();
    // An expired session is replaced here but not closed: its streams go on while new ones use the
    // fresh session.
    if (!slot.session || slot.session->closed() || (config_.AutoExpire > 0 && now > slot.expiryDate)) {
      auto made = co_await createConn(ctx, dial);
      if (!made) {
        slot.session = nullptr;
        co_return Fail(made.error());
      }
      slot.session = *made;
      slot.expiryDate = now + std::chrono::seconds(config_.AutoExpire);
      {
        std::lock_guard lk(mu_);
        all_.push_back(slot.session);
      }
      if (config_.AutoExpire > 0) {
        // Queued as soon as the session is made, since its closing time is already known.
        timedSession pair = slot;
        co_await chScavenger_.Send(std::move(pair));
      }
    }
    rr_++;
    t = slot.session;
    std::lock_guard lk(t->mu);
    // Counted before connMu_ is released and the open is awaited, so a Close in between sees a
    // stream and leaves the session up. A failed open gives the count back; a successful one
    // passes that duty to clientStream.
    t->streams++;
  }
  auto st = co_await t->session->OpenStream();
  if (!st) {
    t->release();
    co_return Fail(st.error());
  }
  co_return net::ConnPtr(std::make_shared<clientStream>(std::move(*st), t));
}

void Client::Close() {
  stop_.Close();
  // Streams waiting for their turn fail at once instead of after the session being made.
  connMu_.Close(ErrClosedPipe());
  std::vector<std::weak_ptr<tracked>> all;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // The list is swapped out so that sessions are closed without mu_ held; a repeated call has
    // already returned at closed_.
    all.swap(all_);
  }
  for (auto& w : all)
    if (auto t = w.lock()) t->closeIdle();
}

net::Task<void> Client::scavenger(std::shared_ptr<Client> self) {
  struct entry {
    std::shared_ptr<tracked> t;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<entry> list;
  std::weak_ptr<Client> weak = self;
  auto stop = self->stop_;
  auto in = self->chScavenger_;
  const auto ttl = std::chrono::seconds(self->config_.ScavengeTTL);
  // A strong reference held across the loop would keep the client from being destroyed; that is
  // why the channels and the ttl are copied out first.
  self.reset();
  for (;;) {
    auto r = co_await FirstOf(FirstOf(stop.Recv(), in.Recv()), Sleep(5s));
    // Nested races flatten: the stop signal, a replaced session, or the tick.
    if (r.index() == 0) co_return;
    if (r.index() == 1) {
      auto& got = std::get<1>(r);
      if (!got) co_return;
      // With AutoExpire 300 and ScavengeTTL 600, a session made at 0 s expires at 300 s and is
      // closed by the first tick from 900 s on, even if streams are still open.
      list.push_back(entry{got->session, got->expiryDate + ttl});
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(list, [now](const entry& e) {
      if (e.t->closed()) {
        log::Debugln("scavenger: session normally closed: %s", e.t->local);
        return true;
      }
      if (now >= e.deadline) {
        e.t->session->Close();
        log::Debugln("scavenger: session closed due to ttl: %s", e.t->local);
        return true;
      }
      return false;
    });
    if (weak.expired()) co_return;
  }
}

std::shared_ptr<Server> Server::New(Config config) {
  auto s = std::make_shared<Server>();
  config.FillDefaults();
  s->config_ = std::move(config);
  s->block_ = s->config_.NewBlock();
  if (s->config_.Key == kDefaultKey)
    log::Warnln("kcptun: the server runs on the built-in key; set a key of its own on both sides");
  return s;
}

net::Task<Error> Server::Serve(net::PacketConnPtr pc, Handler handler) {
  SetSocketOptions(*pc, config_.SockBuf, config_.DSCP);
  auto l = std::make_shared<Listener>(pc, sessionOptions(config_, block_));
  l->Start();
  const Config cfg = config_;
  for (;;) {
    auto s = co_await l->Accept();
    if (!s) {
      l->Close();
      co_return s.error();
    }
    tune(**s, cfg);
    net::ConnPtr conn = *s;
    if (!cfg.NoComp) conn = std::make_shared<CompStream>(std::move(conn));
    // The lambda captures nothing because the closure dies with this statement while the coroutine
    // runs on. What it needs is passed as parameters, which live in the coroutine's frame.
    runtime::Spawn([](net::ConnPtr conn, Config cfg, Handler handler) -> net::Task<void> {
      const auto mcfg = SmuxConfigOf(cfg);
      // A session whose multiplexer settings are refused would only hang: it is closed.
      if (mux::VerifySmuxConfig(mcfg)) {
        conn->Close();
        co_return;
      }
      auto m = mux::NewSmuxSession(conn, false, mcfg);
      for (;;) {
        auto st = co_await m->AcceptStream();
        if (!st) {
          m->Close();
          co_return;
        }
        // Not awaited, so a slow stream does not hold up the next accept.
        runtime::Spawn(handler(std::move(*st)));
      }
    }(std::move(conn), cfg, handler));
  }
}

}  // namespace korvel::kcptun
