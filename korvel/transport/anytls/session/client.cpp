/*
 * Hands out streams, each on a session that carries no other while it is open. CreateStream takes
 * an idle session or dials a new one, opens a stream on it, and gives that stream a hook which
 * puts the session back among the idle ones when the stream closes. sessions_ holds the live
 * sessions and idleSession_ the unused ones, each under its own lock; a closing session removes
 * itself from both through its die hook. die_ ends dials, clean-up and reuse, and is cancelled
 * before either container is emptied.
 */
#include "korvel/transport/anytls/session/client.h"

#include <vector>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/transport/anytls/util/routine.h"

namespace korvel::anytls::session {
namespace {

// Only values up to 5 s are replaced: 5 s becomes 30 s, while 6 s stays 6 s.
std::chrono::steady_clock::duration atLeast30(std::chrono::steady_clock::duration d) {
  return d <= std::chrono::seconds(5) ? std::chrono::seconds(30) : d;
}

}  // namespace

Client::Client(Private, ContextPtr ctx, ClientOptions o)
    : dialOut_(std::move(o.DialOut)),
      padding_(std::move(o.Padding)),
      now_(std::move(o.Now)),
      idleSessionTimeout_(atLeast30(o.IdleSessionTimeout)),
      checkInterval_(atLeast30(o.IdleSessionCheckInterval)),
      minIdleSession_(o.MinIdleSession) {
  std::tie(die_, dieCancel_) = Context::WithCancel(ctx);
}

Client::~Client() { dieCancel_(); }

std::shared_ptr<Client> Client::NewClient(ContextPtr ctx, ClientOptions o) {
  const bool cleanup = o.StartCleanup;
  auto c = std::make_shared<Client>(Private{}, std::move(ctx), std::move(o));
  if (cleanup) {
    // The routine holds the pool weakly, so it does not keep alive a pool whose users have all let
    // go.
    std::weak_ptr<Client> weak = c;
    util::StartRoutine(c->die_, c->checkInterval_, [weak] {
      if (auto p = weak.lock()) p->idleCleanup();
    });
  }
  return c;
}

size_t Client::IdleCount() {
  std::lock_guard lk(idleSessionLock_);
  return idleSession_.Len();
}

std::vector<uint64_t> Client::IdleSeqs() {
  std::vector<uint64_t> out;
  std::lock_guard lk(idleSessionLock_);
  idleSession_.ForEach([&](uint64_t, SessionPtr& s) {
    out.push_back(s->seq);
    return true;
  });
  return out;
}

size_t Client::LiveCount() {
  std::lock_guard lk(sessionsLock_);
  return sessions_.size();
}

SessionPtr Client::getIdleSession() {
  std::lock_guard lk(idleSessionLock_);
  auto first = idleSession_.First();
  if (!first) return nullptr;
  // Copied out before the removal, since first->second points into the list.
  SessionPtr s = *first->second;
  idleSession_.Remove(first->first);
  return s;
}

net::Task<Result<SessionPtr>> Client::createSession(ContextPtr ctx) {
  auto made = Context::WithCancel(ctx);
  ContextPtr dctx = made.first;
  CancelFunc cancel = made.second;
  // The pool's close cancels a dial under way.
  auto reg = die_->AfterFunc([cancel] { cancel(); });
  struct release {
    Context::Registration& reg;
    CancelFunc& cancel;
    ~release() {
      reg.Stop();
      cancel();
    }
  } rel{reg, cancel};
  auto conn = co_await dialOut_(dctx);
  if (!conn) co_return Fail(conn.error());
  auto s = Session::NewClientSession(*conn, padding_);
  s->seq = sessionCounter_.fetch_add(1) + 1;
  std::weak_ptr<Client> weakPool = weak_from_this();
  const uint64_t seq = s->seq;
  // Set before Run, whose receive loop may close the session at once. The pool is held weakly
  // because it owns the session that owns this hook.
  s->SetDieHook([weakPool, seq] {
    auto p = weakPool.lock();
    if (!p) return;
    {
      std::lock_guard lk(p->idleSessionLock_);
      p->idleSession_.Remove(~seq);
    }
    std::lock_guard lk(p->sessionsLock_);
    p->sessions_.erase(seq);
  });
  {
    std::unique_lock lk(sessionsLock_);
    // Tested under sessionsLock_ because Close cancels die_ before it swaps the map under the same
    // lock: either this sees the cancel, or Close finds the session in the map.
    if (die_->Done() || dctx->Done()) {
      lk.unlock();
      (*conn)->Close();
      co_return Fail(ErrClosedPipe());
    }
    sessions_[seq] = s;
  }
  co_await s->Run();
  co_return s;
}

void Client::returnSession(const SessionPtr& s) {
  if (s->IsClosed()) return;
  bool closeIt = false;
  {
    std::lock_guard lk(idleSessionLock_);
    // Tested again under the lock: a closing session or pool sets its flag before it takes this
    // lock to remove entries, so nothing inserted here is left behind.
    if (die_->Done() || s->IsClosed()) {
      closeIt = true;
    } else {
      s->idleSince = now();
      // The inverted key puts the newest session first: ~2 is smaller than ~1, so session 2 is
      // reused before session 1.
      idleSession_.Insert(~s->seq, s);
    }
  }
  if (closeIt) runtime::Go([s] { s->Close(); });
}

Error RefusedUnheard(const Error& why) {
  return dialer::NoEntryRetry(Errorf("closed by the server before any reply: %w", why));
}

net::Task<Result<StreamPtr>> Client::CreateStream(ContextPtr ctx) {
  if (die_->Done()) co_return Fail(ErrClosedPipe());
  auto self = shared_from_this();
  SessionPtr s = getIdleSession();
  if (!s) {
    auto created = co_await createSession(ctx);
    if (!created) co_return Fail(Errorf("failed to create session: %w", created.error()));
    s = std::move(*created);
  }
  std::weak_ptr<Client> weakPool = self;
  std::weak_ptr<Session> weakSession = s;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such closures twice.
  std::function<void()> hook = [weakPool, weakSession] {
    auto p = weakPool.lock();
    auto sess = weakSession.lock();
    if (p && sess) p->returnSession(sess);
  };
  auto open = s->OpenStream(std::move(hook));
  auto stream = co_await std::move(open);
  if (!stream) {
    // Closed first because EndedUnheard answers only for a closed session. The failed stream's
    // hook has not run, so the session is not in the idle list.
    s->Close();
    // A server that ends a new session unheard refuses its password, and would refuse it again.
    if (auto why = s->EndedUnheard()) co_return Fail(Errorf("failed to create stream: %w", RefusedUnheard(why)));
    co_return Fail(Errorf("failed to create stream: %w", stream.error()));
  }
  co_return std::move(*stream);
}

void Client::idleCleanup() { idleCleanupExpTime(now() - idleSessionTimeout_); }

// Walks from the newest session. With a minimum of 2 and one fresh session followed by two expired
// ones, the first expired one is kept and the second is closed.
void Client::idleCleanupExpTime(Clock::time_point expire) {
  std::vector<SessionPtr> noted;
  {
    std::lock_guard lk(idleSessionLock_);
    std::vector<uint64_t> drop;
    int64_t kept = 0;
    const auto t = now();
    idleSession_.ForEach([&](uint64_t key, SessionPtr& s) {
      if (s->idleSince >= expire) {
        ++kept;
      } else if (kept < minIdleSession_) {
        // A session kept only for the minimum starts a new idle period, so it counts as fresh on
        // the next pass.
        s->idleSince = t;
        ++kept;
      } else {
        drop.push_back(key);
        noted.push_back(s);
      }
      return true;
    });
    for (auto k : drop) idleSession_.Remove(k);
  }
  // Closed after the lock is released, because each session's die hook takes idleSessionLock_
  // itself.
  for (auto& s : noted) s->Close();
}

Error Client::Close() {
  dieCancel_();
  std::map<uint64_t, SessionPtr> live;
  {
    std::lock_guard lk(sessionsLock_);
    // Swapped out so that the sessions close without the lock their die hooks need.
    live.swap(sessions_);
  }
  {
    std::lock_guard lk(idleSessionLock_);
    idleSession_.Clear();
  }
  for (auto& [seq, s] : live) s->Close();
  return {};
}

}  // namespace korvel::anytls::session
