/*
 * Checks how a url-test group chooses among its members, seen through Now(), fixed(), its JSON,
 * its delay test and real dials. A test fills a liveMembers, parses a group from one YAML line and
 * then changes delays or liveness. The group keeps its choice for a while, so a new delay shows
 * once that period ends or something resets it, here mostly ForceSet(""). The last two tests send
 * requests, and their outcome decides which member counts as alive.
 */
#include "korvel/adapter/outboundgroup/urltest.h"

#include <gtest/gtest.h>

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <boost/json.hpp>

#include "tests/korvel/adapter/outboundgroup/urltest_members.h"

namespace korvel::outboundgroup {
namespace {

// The URL tests make OpenSSL's state: made first on an io thread it would show as a leak.
[[maybe_unused]] const bool kOpenSSL = (OPENSSL_init_ssl(0, nullptr), RAND_status(), true);

using testing::await;
using Names = std::vector<std::string>;

// extra is pasted straight after the url, so it has to bring its own leading comma, as in ",
// tolerance: 50".
std::string groupYaml(const std::string& members, const std::string& extra = "") {
  return "{name: G, type: url-test, proxies: [" + members + "], url: '" + kTestURL + "'" + extra + "}";
}

TEST(URLTest, UntestedMembersGiveTheFirstThenTheFastestLiveOne) {
  liveMembers m;
  m.add("A");
  m.add("B");
  m.add("C");
  groupParser gp{m};
  auto g = gp.make<URLTest>(groupYaml("A, B, C"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Now(), "A") << "all delays are 65535";

  m.dead("A");
  m.testNear("B", 60);
  m.testNear("C", 20);
  EXPECT_EQ(g->Now(), "A") << "the choice is kept for 10 s";
  // An empty name clears any fixed member and drops the kept choice, so the next Now() computes
  // afresh: A is dead, and C at about 20 beats B at about 60.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "C");
}

TEST(URLTest, ToleranceKeepsTheChoiceUntilAnotherIsFasterByMore) {
  liveMembers m;
  m.add("A");
  m.add("B");
  groupParser gp{m};
  auto g = gp.make<URLTest>(groupYaml("A, B", ", tolerance: 50"));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->tolerance(), 50);
  EXPECT_EQ(g->Now(), "A");

  m.testNear("A", 120);
  m.testNear("B", 100);
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A") << "B is faster by less than the tolerance";

  // The gap is now 120 - 60 = 60, above the tolerance of 50; in the step before it was 20.
  m.testNear("B", 60);
  EXPECT_EQ(g->Now(), "A") << "within the reuse period nothing is computed";
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "B");

  // The kept member dies: the fastest live one, whatever the tolerance.
  m.testNear("A", 30);
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "B") << "A is faster by less than 50";
  m.dead("B");
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");
}

TEST(URLTest, LargeToleranceDoesNotWrap) {
  liveMembers m;
  m.add("A");
  m.add("B");
  groupParser gp{m};
  auto g = gp.make<URLTest>(groupYaml("A, B", ", tolerance: 65500"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Now(), "A");
  // A is alive but untested (65535); B at ~100 is faster by less than 65500, which a 16-bit sum would miss.
  m.testNear("B", 100);
  // With B near 100 the sum is about 65600, which cut to 16 bits is 64; A's 65535 would then look
  // far slower and B would win.
  g->ForceSet("");
  EXPECT_EQ(g->Now(), "A");
}

TEST(URLTest, ToleranceOption) {
  liveMembers m;
  m.add("A");
  // An odd tolerance does not refuse the group: quoted and fractional numbers read as 0, and 65537
  // keeps its low 16 bits, 65537 - 65536 = 1.
  struct Case {
    std::string extra;
    uint16_t tolerance;
  } cases[] = {
      {"", 0}, {", tolerance: 150", 150}, {", tolerance: '150'", 0}, {", tolerance: 65537", 1}, {", tolerance: 1.5", 0},
  };
  for (auto& c : cases) {
    groupParser gp{m};
    auto g = gp.make<URLTest>(groupYaml("A", c.extra));
    ASSERT_TRUE(g) << c.extra;
    EXPECT_EQ(g->tolerance(), c.tolerance) << c.extra;
  }
}

TEST(URLTest, FixedMemberIsUsedWhileAlive) {
  liveMembers m;
  m.add("A");
  m.add("B");
  m.add("C");
  groupParser gp{m};
  auto g = gp.make<URLTest>(groupYaml("A, B, C"));
  ASSERT_TRUE(g);
  m.testNear("A", 10);
  m.testNear("B", 40);
  m.dead("C");

  auto err = setSync(*g, "nope");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "proxy not exist");

  // An Error is true when it holds a failure, so fixing a dead member succeeds here: the name is
  // stored, and the choice falls to A at 10 against B at 40.
  EXPECT_FALSE(setSync(*g, "C"));
  EXPECT_EQ(g->Now(), "A") << "a dead fixed member is passed over";
  EXPECT_EQ(g->fixed(), "C");
  m.testNear("C", 80);
  EXPECT_EQ(g->Now(), "A") << "kept until the period ends or a reset";
  // Setting the same name again drops the kept choice. C, now alive, wins at 80 although A stands
  // at 10: being fixed outranks speed.
  EXPECT_FALSE(setSync(*g, "C"));
  EXPECT_EQ(g->Now(), "C");

  auto j = boost::json::parse(*adapter::NewProxy(g)->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("fixed").as_string(), "C");
  EXPECT_EQ(j.at("now").as_string(), "C");
  EXPECT_EQ(j.at("type").as_string(), "URLTest");
  EXPECT_EQ(j.at("testUrl").as_string(), kTestURL);
  EXPECT_EQ(j.at("expectedStatus").as_string(), "*");
  EXPECT_EQ(j.at("all"), boost::json::parse(R"(["A","B","C"])"));
  EXPECT_EQ(j.at("emptyFallback").as_string(), "COMPATIBLE");
  // A Boost.JSON object iterates in insertion order, so this checks the order in which the keys
  // were written.
  std::vector<std::string> keys;
  for (auto& kv : j) keys.emplace_back(kv.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  g->ForceSet("");
  EXPECT_EQ(g->fixed(), "");
  EXPECT_EQ(g->Now(), "A");
}

TEST(URLTest, GroupDelayTestUsesTheGroupsOwnURL) {
  liveMembers m;
  m.add("A", 5);
  m.add("B", 5, false);
  groupParser gp{m};
  auto g = gp.make<URLTest>(groupYaml("A, B"));
  ASSERT_TRUE(g);
  // On a URLTest object the name URLTest means the class itself; the method of that name is
  // reached through the base reference.
  ProxyGroup& pg = *g;
  // B's failed test leaves it out of the result without failing the call, and the history is filed
  // under the group's URL, not the one passed here.
  auto delays = await(pg.URLTest(Context::Background(), "http://elsewhere.invalid/", {}));
  ASSERT_TRUE(delays) << delays.error().Text();
  EXPECT_EQ(delays->size(), 1u);
  EXPECT_TRUE(delays->contains("A"));
  auto extra = m.proxy("A")->ExtraDelayHistories();
  EXPECT_TRUE(extra.contains(kTestURL));
  EXPECT_FALSE(extra.contains("http://elsewhere.invalid/"));
  EXPECT_FALSE(m.proxy("B")->AliveForTestUrl(kTestURL));
}

TEST(URLTest, RefusedDialsStartTheGroupsHealthCheck) {
  liveMembers m;
  m.add("A", 5);
  m.add("B", 5);
  groupParser gp{m};
  auto g = gp.make<URLTest>(groupYaml("A, B"));
  ASSERT_TRUE(g);
  m["A"].out->onDial = [](ContextPtr, constant::MetadataPtr, int) -> Task<Result<constant::ConnPtr>> {
    co_return Fail(Error::FromSystem(ECONNREFUSED, "connect: connection refused"));
  };
  auto md = std::make_shared<constant::Metadata>();
  md->Host = "example.com";
  md->DstPort = 80;
  // Both members are untested, so the dial goes to A, the first; its failure is returned and not
  // retried on B.
  auto c = await(g->DialContext(Context::Background(), md));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().Text().find("connection refused"), std::string::npos) << "the member's error, unchanged";
  // The check tests every member of the group's own provider; A's test fails at its dial and B takes over.
  EXPECT_TRUE(eventually([&] { return m["B"].server->requests() > 0; }));
  EXPECT_TRUE(eventually([&] { return !m.proxy("A")->AliveForTestUrl(kTestURL); }));
  EXPECT_TRUE(eventually([&] { return g->Now() == "B"; })) << "the check dropped the kept choice";

  auto through = await(g->DialContext(Context::Background(), md));
  ASSERT_TRUE(through) << through.error().Text();
  // The chain lists the member that dialled first and the group around it after.
  EXPECT_EQ((*through)->Chains(), (constant::Chain{"B", "G"}));
  (*through)->Close();
}

}  // namespace
}  // namespace korvel::outboundgroup
