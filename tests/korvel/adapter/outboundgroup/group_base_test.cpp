#include <gtest/gtest.h>

#include "korvel/component/ca/ca.h"
#include "tests/korvel/adapter/outboundgroup/fixtures.h"
#include "tests/korvel/adapter/provider/counting_server.h"

namespace korvel::outboundgroup {
namespace {

using namespace std::chrono_literals;
using constant::AdapterType;
using testing::await;

using Names = std::vector<std::string>;

std::shared_ptr<fakeProvider> providerOf(const std::string& name, const Names& members) {
  return std::make_shared<fakeProvider>(name, nodes(members));
}

TEST(GroupMembers, FiltersOrderAndDeduplicate) {
  auto p1 = providerOf("p1", {"JP1", "HK1", "JP2", "HK2"});
  auto p2 = providerOf("p2", {"HK3", "US1"});
  GroupCommonOption o;
  o.Filter = "HK`JP";
  EXPECT_EQ(namesOf(selectGroup(o, {p1})->Proxies()), (Names{"HK1", "HK2", "JP1", "JP2"}));
  EXPECT_EQ(namesOf(selectGroup(o, {p1, p2})->Proxies()), (Names{"HK1", "HK2", "HK3", "JP1", "JP2"}));

  // The group's own list is never filtered; with two patterns and providers its unmatched member comes last.
  auto own =
      provider::NewCompatibleProvider("G", nodes({"OWN", "JP9"}), provider::NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_TRUE(own);
  EXPECT_EQ(namesOf(selectGroup(o, {*own, p2})->Proxies()), (Names{"HK3", "JP9", "OWN"}));

  // One name from two providers: twice under one pattern, once under two.
  auto a = providerOf("a", {"HK1", "X"});
  auto b = providerOf("b", {"HK1"});
  o.Filter = "HK";
  EXPECT_EQ(namesOf(selectGroup(o, {a, b})->Proxies()), (Names{"HK1", "HK1"}));
  o.Filter = "HK`X";
  EXPECT_EQ(namesOf(selectGroup(o, {a, b})->Proxies()), (Names{"HK1", "X"}));

  // A trailing backquote leaves an empty piece, which matches every name.
  o.Filter = "HK`";
  EXPECT_EQ(namesOf(selectGroup(o, {p2})->Proxies()), (Names{"HK3", "US1"}));

  o.Filter = "";
  o.ExcludeFilter = "^JP`2$";
  EXPECT_EQ(namesOf(selectGroup(o, {p1})->Proxies()), (Names{"HK1"}));
}

TEST(GroupMembers, ExcludeTypeFoldsCase) {
  auto pd = std::make_shared<fakeProvider>(
      "p", std::vector<ProxyPtr>{node("v", AdapterType::Vmess), node("ss", AdapterType::Shadowsocks),
                                 node("ssr", AdapterType::ShadowsocksR), node("t", AdapterType::Trojan)});
  GroupCommonOption o;
  o.ExcludeType = "vmess|SHADOWSOCKS";
  EXPECT_EQ(namesOf(selectGroup(o, {pd})->Proxies()), (Names{"ssr", "t"}));
}

TEST(GroupMembers, EmptyResultFallsBackUntilAProviderBringsMembers) {
  auto pd = providerOf("p", {"US1"});
  GroupCommonOption o;
  o.Filter = "HK";
  auto g = selectGroup(o, {pd});
  EXPECT_EQ(namesOf(g->Proxies()), (Names{"COMPATIBLE"}));
  EXPECT_EQ(g->Now(), "COMPATIBLE");
  pd->set(nodes({"US1", "HK7"}));
  EXPECT_EQ(namesOf(g->Proxies()), (Names{"HK7"}));
  EXPECT_EQ(g->Now(), "HK7");

  // The cache holds while no version moves: the very same list comes back, not a copy; a moved version builds
  // a new one and leaves the list handed out before as it was.
  auto first = g->GetProxies(false);
  auto again = g->GetProxies(true);
  EXPECT_EQ(first.get(), again.get());
  pd->set(nodes({"HK1", "HK2"}));
  auto moved = g->GetProxies(false);
  EXPECT_NE(moved.get(), first.get());
  EXPECT_EQ(namesOf(*moved), (Names{"HK1", "HK2"}));
  EXPECT_EQ(namesOf(*first), (Names{"HK7"}));
}

TEST(GroupMembers, BadFilterPieceIsAConfigurationError) {
  GroupCommonOption o;
  o.Name = "G";
  o.Filter = "HK`(";
  auto g = NewSelector(o, node("COMPATIBLE"), {providerOf("p", {"HK"})});
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Text().starts_with("invalid filter \"(\": error parsing regexp:")) << g.error().Text();
}

// A select group whose failure reports trigger a counted, slow health check. The trigger owns what it uses: it
// may outlive the fixture.
struct failureFixture {
  std::shared_ptr<Selector> g;
  std::shared_ptr<std::atomic<int>> counted = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& checks = *counted;
  GroupBase::Trigger trigger;
  explicit failureFixture(int64_t timeoutMs) {
    GroupCommonOption o;
    o.TestTimeout = timeoutMs;
    g = selectGroup(o, {providerOf("p", {"a"})});
    trigger = [g = g, counted = counted]() -> Task<void> {
      ++*counted;
      co_await Sleep(300ms);
      co_await g->healthCheck();
    };
  }
  void fail(const std::string& text, AdapterType tp = AdapterType::Socks5) {
    g->onDialFailed(tp, Error(text), trigger);
  }
  void failMany(int n) {
    for (int i = 0; i < n; ++i) fail("dial tcp 127.0.0.1:1: i/o timeout");
  }
};

TEST(GroupFailures, CrowdedFailuresStartOneCheck) {
  {
    failureFixture f(0);
    EXPECT_EQ(f.g->testTimeout(), 5000);
    EXPECT_EQ(f.g->maxFailedTimes(), 5);
    f.failMany(4);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.checks.load(), 0);
    f.failMany(1);
    EXPECT_TRUE(eventually([&] { return f.checks.load() == 1; }));
  }
  failureFixture f(200);
  f.failMany(5);
  EXPECT_TRUE(eventually([&] { return f.checks.load() == 1; }));
  // Reports while the triggered check runs are dropped, not queued.
  f.failMany(6);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(f.checks.load(), 1);
}

TEST(GroupFailures, ConnectionRefusedChecksAtOnce) {
  failureFixture f(200);
  f.fail("dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_TRUE(eventually([&] { return f.checks.load() == 1; }));
  // Members that speak no protocol and "no support" are never counted.
  std::this_thread::sleep_for(150ms);
  for (auto tp :
       {AdapterType::Direct, AdapterType::Reject, AdapterType::RejectDrop, AdapterType::Compatible, AdapterType::Pass})
    for (int i = 0; i < 6; ++i) f.fail("connection refused", tp);
  for (int i = 0; i < 6; ++i)
    f.g->onDialFailed(AdapterType::Socks5, Errorf("udp: %w", outbound::ErrNotSupport()), f.trigger);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.checks.load(), 1);
}

TEST(GroupFailures, SpacedFailuresOpenNoWindow) {
  failureFixture f(200);
  f.failMany(1);
  std::this_thread::sleep_for(300ms);
  f.failMany(1);  // past the window: the count goes back to 0, or this would make five
  f.failMany(3);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.checks.load(), 0);

  // A success while no check runs closes the window too.
  failureFixture g(0);
  g.failMany(4);
  std::this_thread::sleep_for(50ms);
  g.g->onDialSuccess();
  g.failMany(4);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(g.checks.load(), 0);
  g.failMany(1);
  EXPECT_TRUE(eventually([&] { return g.checks.load() == 1; }));
}

class GroupDelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { (void)ca::GetTLSConfig(ca::Option{}); }
};

TEST_F(GroupDelay, AtMostFiftyAtOnceIntoOneMap) {
  testing::countingServer server(100ms);
  std::vector<ProxyPtr> members;
  for (int i = 0; i < 60; ++i) members.push_back(directNamed("d" + std::to_string(i)));
  members.push_back(directNamed("d0"));
  auto g = selectGroup({}, {std::make_shared<fakeProvider>("p", members)});
  auto r = await(g->URLTest(Context::Background(), server.url("/g"), {}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->size(), 60u);
  EXPECT_EQ(server.total(), 61);
  EXPECT_LE(server.peak(), 50);
  EXPECT_GE(server.peak(), 2);
}

TEST_F(GroupDelay, AllFailing) {
  auto g =
      selectGroup({}, {std::make_shared<fakeProvider>("p", std::vector<ProxyPtr>{directNamed("a"), directNamed("b")})});
  auto r = await(g->URLTest(Context::Background(), "http://127.0.0.1:1/", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "get delay: all proxies timeout");
}

}  // namespace
}  // namespace korvel::outboundgroup
