// The session pool against in-process server sessions, on a test clock: reuse, parallel dials, the idle
// clean-up and the duration floors.
#include "korvel/transport/anytls/session/client.h"

#include <future>

#include "tests/korvel/transport/anytls/fixture.h"

namespace korvel::anytls::session {
namespace {

using namespace anytls::testing;
using net::Task;
using Clock = std::chrono::steady_clock;

// Every dial is a loopback connection whose far end runs a server session; the server reads each stream's first
// byte (a session's receive loop waits for its readers), records its id and keeps it open.
struct Servers {
  std::mutex mu;
  int accepts = 0;
  std::vector<uint32_t> ids;
  std::vector<SessionPtr> sessions;
  std::vector<StreamPtr> streams;

  ClientOptions::DialFn Dial() {
    return [this](ContextPtr) -> Task<Result<net::ConnPtr>> {
      auto pair = co_await net::LoopbackPair();
      if (!pair) co_return Fail(pair.error());
      auto s = Session::NewServerSession(pair->second, std::make_shared<padding::Holder>(),
                                         [this, gone = gone](StreamPtr st) -> Task<void> {
                                           (void)co_await st->HandshakeSuccess();
                                           std::byte b[1];
                                           (void)co_await st->Read(b);
                                           // A stream can end after the fixture is gone.
                                           std::lock_guard lk(gone->first);
                                           if (gone->second) co_return;
                                           std::lock_guard lk2(mu);
                                           ids.push_back(st->ID());
                                           streams.push_back(st);
                                         });
      {
        std::lock_guard lk(mu);
        ++accepts;
        sessions.push_back(s);
      }
      runtime::Spawn(s->Run());
      co_return pair->first;
    };
  }
  ~Servers() {
    {
      std::lock_guard lk(gone->first);
      gone->second = true;
    }
    for (auto& s : sessions) s->Close();
  }
  std::shared_ptr<std::pair<std::mutex, bool>> gone = std::make_shared<std::pair<std::mutex, bool>>();
};

struct TestClock {
  std::shared_ptr<std::atomic<int64_t>> secs = std::make_shared<std::atomic<int64_t>>(1000);
  std::function<Clock::time_point()> Now() {
    auto s = secs;
    return [s] { return Clock::time_point(std::chrono::seconds(s->load())); };
  }
  Clock::time_point At(int64_t s) const { return Clock::time_point(std::chrono::seconds(s)); }
};

std::shared_ptr<Client> pool(Servers& srv, TestClock& clock, int64_t minIdle = 0) {
  ClientOptions o;
  o.DialOut = srv.Dial();
  o.Padding = std::make_shared<padding::Holder>();
  o.MinIdleSession = minIdle;
  o.Now = clock.Now();
  o.StartCleanup = false;
  return Client::NewClient(Context::Background(), std::move(o));
}

// A stream that has carried a byte, so its Open has left.
StreamPtr used(const std::shared_ptr<Client>& p) {
  auto st = Sync(p->CreateStream(Context::Background()));
  EXPECT_TRUE(st) << st.error().Text();
  if (!st) return nullptr;
  EXPECT_TRUE(Sync((*st)->Write(Bytes("."))));
  return *st;
}

void waitIdle(const std::shared_ptr<Client>& p, size_t n) {
  for (int i = 0; i < 400 && p->IdleCount() != n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(p->IdleCount(), n);
}

void waitIds(Servers& srv, size_t n) {
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard lk(srv.mu);
      if (srv.ids.size() >= n) return;
    }
    std::this_thread::sleep_for(5ms);
  }
  FAIL() << "the server saw fewer than " << n << " streams";
}

TEST(PoolTest, StreamsInARowShareASessionAndAtOnceDialTwo) {
  Servers srv;
  TestClock clock;
  auto p = pool(srv, clock);
  auto first = used(p);
  // The server's stream tasks run on strands of their own: each id is in before the next stream opens.
  waitIds(srv, 1);
  first->Close();
  waitIdle(p, 1);
  auto second = used(p);
  waitIds(srv, 2);
  std::unique_lock lk(srv.mu);
  EXPECT_EQ(srv.accepts, 1);
  EXPECT_EQ(srv.ids, (std::vector<uint32_t>{1, 2}));
  lk.unlock();
  EXPECT_EQ(second->ID(), 2u);
  EXPECT_EQ(p->IdleCount(), 0u);

  auto third = used(p);  // the second is still busy
  waitIds(srv, 3);
  lk.lock();
  EXPECT_EQ(srv.accepts, 2);
  lk.unlock();
  EXPECT_EQ(third->ID(), 1u);
  EXPECT_EQ(p->LiveCount(), 2u);

  // A session that the server closes leaves the pool.
  second->Close();
  waitIdle(p, 1);
  {
    std::lock_guard lk(srv.mu);
    srv.sessions[0]->Close();
  }
  waitIdle(p, 0);
  EXPECT_EQ(p->LiveCount(), 1u);

  EXPECT_FALSE(p->Close());
  EXPECT_FALSE(p->Close());
  EXPECT_EQ(p->LiveCount(), 0u);
  auto late = Sync(p->CreateStream(Context::Background()));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), ErrClosedPipe());
}

TEST(PoolTest, IdleCleanup) {
  struct Case {
    const char* what;
    int64_t minIdle;
    std::vector<int64_t> idleSince;  // oldest session first
    int64_t expire;
    std::vector<uint64_t> kept;      // newest first
  } cases[] = {
      {"all expired, minimum 1: the newest stays", 1, {100, 101, 102}, 500, {3}},
      {"minimum 2, the newest fresh: it and the next stay", 2, {100, 101, 999}, 500, {3, 2}},
      {"minimum 0, none expired", 0, {600, 601, 602}, 500, {3, 2, 1}},
      {"minimum 0, all expired", 0, {100, 101, 102}, 500, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Servers srv;
    TestClock clock;
    auto p = pool(srv, clock, c.minIdle);
    std::vector<StreamPtr> streams;
    for (size_t i = 0; i < c.idleSince.size(); ++i) streams.push_back(used(p));
    for (size_t i = 0; i < streams.size(); ++i) {
      clock.secs->store(c.idleSince[i]);
      streams[i]->Close();
    }
    waitIdle(p, streams.size());
    clock.secs->store(2000);
    p->idleCleanupExpTime(clock.At(c.expire));
    EXPECT_EQ(p->IdleSeqs(), c.kept);
    EXPECT_EQ(p->LiveCount(), c.kept.size());
    // Kept expired sessions start their idle time over: a second run with the same expiry keeps them all.
    p->idleCleanupExpTime(clock.At(c.expire));
    EXPECT_EQ(p->IdleSeqs(), c.kept);
    p->Close();
  }
}

TEST(PoolTest, DurationFloors) {
  struct Case {
    int64_t secs, want;
  } cases[] = {{0, 30}, {3, 30}, {5, 30}, {6, 6}, {60, 60}};
  for (const auto& c : cases) {
    Servers srv;
    ClientOptions o;
    o.DialOut = srv.Dial();
    o.Padding = std::make_shared<padding::Holder>();
    o.IdleSessionTimeout = std::chrono::seconds(c.secs);
    o.IdleSessionCheckInterval = std::chrono::seconds(c.secs);
    o.StartCleanup = false;
    auto p = Client::NewClient(Context::Background(), std::move(o));
    EXPECT_EQ(p->IdleSessionTimeout(), std::chrono::seconds(c.want)) << c.secs;
    EXPECT_EQ(p->IdleSessionCheckInterval(), std::chrono::seconds(c.want)) << c.secs;
  }
}

TEST(PoolTest, DialFailureAndClosedPool) {
  ClientOptions o;
  o.DialOut = [](ContextPtr) -> Task<Result<net::ConnPtr>> { co_return Fail(Error("refused")); };
  o.Padding = std::make_shared<padding::Holder>();
  auto p = Client::NewClient(Context::Background(), std::move(o));
  auto r = Sync(p->CreateStream(Context::Background()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to create session: refused");
  EXPECT_EQ(p->LiveCount(), 0u);
  p->Close();
}

}  // namespace
}  // namespace korvel::anytls::session
