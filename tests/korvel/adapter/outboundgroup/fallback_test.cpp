#include "korvel/adapter/outboundgroup/fallback.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "tests/korvel/adapter/outboundgroup/urltest_members.h"

namespace korvel::outboundgroup {
namespace {

using testing::await;

std::shared_ptr<Fallback> fallbackOver(groupParser& gp, const std::string& members) {
  return gp.make<Fallback>("{name: F, type: fallback, proxies: [" + members + "], url: '" + kTestURL + "'}");
}

TEST(Fallback, FirstLiveMemberAndTheFixedOne) {
  // Liveness of A, B, C; the fixed name; the member used; "fixed" afterwards; the member the next selection uses.
  struct Case {
    bool a, b, c;
    std::string fixed;
    std::string now, fixedAfter, next;
  } cases[] = {
      {false, true, true, "", "B", "", "B"},
      {true, true, true, "C", "C", "C", "C"},
      {false, false, true, "B", "C", "", "C"},
      {true, false, true, "B", "C", "", "A"},
      {true, false, false, "B", "A", "", "A"},
      {false, true, true, "nope", "A", "nope", "A"},  // no member bears it: the first, alive or not
      {false, false, false, "", "A", "", "A"},
      {false, false, false, "C", "A", "", "A"},
  };
  for (auto& c : cases) {
    std::string label = std::string(c.a ? "A" : "a") + (c.b ? "B" : "b") + (c.c ? "C" : "c") + " fixed " + c.fixed;
    liveMembers m;
    m.add("A");
    m.add("B");
    m.add("C");
    groupParser gp{m};
    auto g = fallbackOver(gp, "A, B, C");
    ASSERT_TRUE(g);
    m.test("A", 0, c.a);
    m.test("B", 0, c.b);
    m.test("C", 0, c.c);
    g->ForceSet(c.fixed);
    EXPECT_EQ(g->Unwrap(nullptr, true)->Name(), c.now) << label;
    EXPECT_EQ(g->fixed(), c.fixedAfter) << label;
    EXPECT_EQ(g->Now(), c.next) << label;
  }
}

TEST(Fallback, SetTestsADeadMemberBeforeFixingIt) {
  liveMembers m;
  m.add("A");
  m.add("B");
  groupParser gp{m};
  auto g = fallbackOver(gp, "A, B");
  ASSERT_TRUE(g);
  m.test("A", 0);
  m.dead("B");

  auto err = setSync(*g, "nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "proxy not exist");
  EXPECT_EQ(g->fixed(), "");

  // Still down: Set tests it once, fixes it, and the next selection drops it again.
  int before = m["B"].server->requests();
  EXPECT_FALSE(setSync(*g, "B"));
  EXPECT_EQ(m["B"].server->requests(), before + 1);
  EXPECT_EQ(g->fixed(), "B");
  EXPECT_EQ(g->Now(), "A");
  EXPECT_EQ(g->fixed(), "");

  // Back up: the test in Set makes it live, and it is used ahead of A.
  m["B"].server->set(0, true);
  EXPECT_FALSE(setSync(*g, "B"));
  EXPECT_TRUE(m.proxy("B")->AliveForTestUrl(kTestURL));
  EXPECT_EQ(g->Now(), "B");

  auto j = boost::json::parse(*adapter::NewProxy(g)->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("type").as_string(), "Fallback");
  EXPECT_EQ(j.at("fixed").as_string(), "B");
  EXPECT_EQ(j.at("now").as_string(), "B");
  EXPECT_EQ(j.at("testUrl").as_string(), kTestURL);
  EXPECT_EQ(j.at("all"), boost::json::parse(R"(["A","B"])"));
}

TEST(Fallback, DialsTheMemberInUseAndRefusesUdpWhenAsked) {
  liveMembers m;
  m.add("A");
  m.add("B");
  groupParser gp{m};
  auto g = fallbackOver(gp, "A, B");
  ASSERT_TRUE(g);
  m.dead("A");
  m.test("B", 0);
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 80;
  auto c = await(g->DialContext(Context::Background(), md));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"B", "F"}));
  (*c)->Close();
  EXPECT_EQ(m["A"].out->dials.load(), 1) << "only A's failed test dialed it";

  auto noUdp = gp.make<Fallback>("{name: F2, type: fallback, proxies: [DIRECT], disable-udp: true}");
  ASSERT_TRUE(noUdp);
  EXPECT_FALSE(noUdp->SupportUDP());
  auto udp = gp.make<Fallback>("{name: F3, type: fallback, proxies: [DIRECT]}");
  ASSERT_TRUE(udp);
  EXPECT_TRUE(udp->SupportUDP());
}

}  // namespace
// More Sets to a member whose test hangs than the kernel's pool has threads: each returns once its test times
// out, and the pool keeps running other tasks meanwhile.
TEST(FallbackGroup, SetsAwaitTheirTestsWithoutHoldingThePool) {
  liveMembers m;
  m.add("A");
  m.add("B");
  groupParser gp{m};
  auto g = fallbackOver(gp, "A, B");
  ASSERT_TRUE(g);
  m.dead("B");
  m["B"].server->set(60'000, true);

  const unsigned calls = std::max(2u, runtime::NumCPU()) + 1;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Error>> sets;
  for (unsigned i = 0; i < calls; ++i)
    sets.push_back(boost::asio::co_spawn(runtime::Strand(), g->Set("B"), boost::asio::use_future));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto trivial = boost::asio::co_spawn(runtime::Strand(), []() -> Task<int> { co_return 7; }, boost::asio::use_future);
  ASSERT_EQ(trivial.wait_for(std::chrono::seconds(3)), std::future_status::ready) << "the pool is held";
  EXPECT_EQ(trivial.get(), 7);
  for (auto& s : sets) {
    ASSERT_EQ(s.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(s.get());
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kFallbackSetTestTimeout - std::chrono::milliseconds(500));
  EXPECT_EQ(g->fixed(), "B");
}

}  // namespace korvel::outboundgroup
