// The pool's choice of client, its one retry on a fresh client when the chosen one is full, the retirement of
// idle clients, and the sizes and stream limits the outbound and the server derive from their settings.
#include <gtest/gtest.h>

#include "korvel/transport/tuic/pool.h"
#include "tests/support/await.h"

namespace korvel::tuic {
namespace {

using testsupport::await;

// A client that counts what it was asked and is full at `limit`.
class fakeClient final : public Client {
 public:
  explicit fakeClient(int64_t limit, int id) : limit_(limit), id_(id) {}
  void Close() override { closed = true; }
  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr, const constant::Metadata&) override {
    if (open + 1 >= limit_) co_return Fail(ErrTooManyOpenStreams());
    ++open;
    co_return Fail(Error("fake " + std::to_string(id_)));
  }
  net::Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr, const constant::Metadata&) override {
    co_return Fail(Error("fake udp " + std::to_string(id_)));
  }
  int64_t OpenStreams() const override { return open; }
  int64_t open = 0;
  bool closed = false;

 private:
  int64_t limit_;
  int id_;
};

struct Pool {
  std::vector<std::shared_ptr<fakeClient>> made;
  std::chrono::system_clock::time_point t = std::chrono::system_clock::now();
  std::shared_ptr<PoolClient> pool = std::make_shared<PoolClient>(
      [this](bool) {
        auto c = std::make_shared<fakeClient>(90, int(made.size()));
        made.push_back(c);
        return c;
      },
      [this] { return t; });
  std::string dial() {
    auto r = await(pool->DialContext(Context::Background(), constant::Metadata{}));
    return r ? "ok" : r.error().Text();
  }
};

TEST(TuicPool, FullClientGetsOneRetryOnANewOne) {
  Pool p;
  for (int i = 0; i < 89; ++i) ASSERT_EQ(p.dial(), "fake 0");
  EXPECT_EQ(p.made[0]->open, 89);
  // The 90th is refused by the first client and goes to a second.
  EXPECT_EQ(p.dial(), "fake 1");
  EXPECT_EQ(p.made.size(), 2u);
  EXPECT_EQ(p.made[0]->open, 89) << "the refusal left the count alone";
  // The emptier client is chosen from now on.
  EXPECT_EQ(p.dial(), "fake 1");
  EXPECT_EQ(p.pool->Clients(false), 2u);
  EXPECT_EQ(p.pool->Clients(true), 0u);
}

TEST(TuicPool, IdleClientsRetiredButNeverTheCandidate) {
  Pool p;
  ASSERT_EQ(p.dial(), "fake 0");
  p.made[0]->open = 89;
  ASSERT_EQ(p.dial(), "fake 1");  // a second client, now the candidate
  p.made[1]->open = 0;
  p.made[0]->open = 0;
  // Both idle for 30 min 1 s: the next choice keeps its candidate (the newest) and closes the other.
  p.t += std::chrono::minutes(30) + std::chrono::seconds(1);
  ASSERT_EQ(p.dial(), "fake 1");
  EXPECT_TRUE(p.made[0]->closed);
  EXPECT_FALSE(p.made[1]->closed);
  EXPECT_EQ(p.pool->Clients(false), 1u);
  // Exactly 30 minutes is not yet idle.
  p.made[1]->open = 5;
  p.t += std::chrono::minutes(30);
  ASSERT_EQ(p.dial(), "fake 1");
  EXPECT_FALSE(p.made[1]->closed);
}

TEST(TuicPool, SizesAndLimits) {
  struct Case {
    bool v4;
    size_t frame, relay;
    DatagramSizes want;
  } client[] = {
      {false, 0, 0, {1281, 1252}},
      {true, 0, 0, {1279, 1252}},
      {false, 2000, 0, {1400, 1371}},
      {true, 2000, 0, {1400, 1373}},
  };
  for (const auto& c : client) {
    auto got = ClientDatagramSizes(c.v4, c.frame, c.relay);
    EXPECT_EQ(got.frame, c.want.frame) << c.v4 << " " << c.frame;
    EXPECT_EQ(got.relay, c.want.relay) << c.v4 << " " << c.frame;
  }
  auto s = ServerDatagramSizes(false, 1000);
  EXPECT_EQ(s.frame, 1029u);
  EXPECT_EQ(s.relay, 1000u);
  s = ServerDatagramSizes(false, 0);
  EXPECT_EQ(s.frame, 1400u);
  EXPECT_EQ(s.relay, 1371u);
  EXPECT_EQ(ServerDatagramSizes(true, 0).relay, 1373u);
  EXPECT_EQ(ClientStreamLimit(100), 90);
  EXPECT_EQ(ClientStreamLimit(200), 200);
  EXPECT_EQ(ClientStreamLimit(0), 1);
  EXPECT_EQ(PeerStreamLimit(100), 110);
}

}  // namespace
}  // namespace korvel::tuic
