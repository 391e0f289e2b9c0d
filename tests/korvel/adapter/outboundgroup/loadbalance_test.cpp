/*
 * Checks load balancing at three levels: the key and hash helpers called directly, the sticky
 * strategy called with a clock the test moves, and whole groups parsed from YAML through
 * groupParser. Members come from liveMembers, where each dials its own loopback server, so a
 * member turns live or dead by a real URL test against kTestURL. Tests steer the choices by
 * calling dead or test between them. The strategies remember things across calls, such as the
 * round-robin turn or a sticky pair, so the order of the expectations within a test matters.
 */
#include "korvel/adapter/outboundgroup/loadbalance.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "korvel/common/utils/maphash.h"
#include "tests/korvel/adapter/outboundgroup/urltest_members.h"

namespace korvel::outboundgroup {
namespace {

using testing::await;
using Names = std::vector<std::string>;

// An empty dst or src leaves that address unset, and an unset source later prints as "invalid IP"
// in the combined key. The parse results are dereferenced unchecked, so both strings must be valid
// IP literals when given.
constant::MetadataPtr dest(std::string host, std::string dst = "", std::string src = "192.168.1.2") {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  if (!dst.empty()) m->DstIP = *IP::Parse(dst);
  if (!src.empty()) m->SrcIP = *IP::Parse(src);
  m->DstPort = 443;
  return m;
}

class noUdpOutbound final : public outbound::Base {
 public:
  noUdpOutbound() : Base(testing::baseOption("Q", constant::AdapterType::Socks5, false)) {}
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, constant::MetadataPtr) override { co_return Fail("unused"); }
};

// An empty strategy leaves the key out altogether, so the parser picks its default. The URL has to
// be kTestURL because liveMembers records liveness under that URL.
std::string lbYaml(const std::string& members, const std::string& strategy) {
  return "{name: L, type: load-balance, proxies: [" + members + "], url: '" + kTestURL + "'" +
         (strategy.empty() ? std::string() : ", strategy: " + strategy) + "}";
}

TEST(LoadBalance, Keys) {
  struct Case {
    constant::MetadataPtr m;
    std::string key;
  } cases[] = {
      {nullptr, ""},
      {dest("1.2.3.4", "9.9.9.9"), "1.2.3.4"},
      {dest("2001:db8::1"), "2001:db8::1"},
      {dest("2001:DB8:0::1"), "2001:DB8:0::1"},  // the literal as written
      {dest("a.b.example.com"), "example.com"},
      {dest("www.Example.co.uk"), "example.co.uk"},
      {dest("example.com"), "example.com"},
      {dest("", "10.0.0.1"), "10.0.0.1"},
      {dest("", "2001:db8:0:0::5"), "2001:db8::5"},
      {dest("co.uk", "10.0.0.2"), "10.0.0.2"},  // a bare suffix has no registrable domain
      {dest("localhost", "127.0.0.1"), "127.0.0.1"},
      {dest("localhost"), ""},
  };
  for (auto& c : cases) EXPECT_EQ(getKey(c.m), c.key) << (c.m ? c.m->Host : "null");
  // The source text and the destination key are joined without a separator. A missing source still
  // contributes its "invalid IP" text, while null metadata gives an empty key.
  EXPECT_EQ(getKeyWithSrcAndDst(dest("a.example.com", "", "10.1.1.1")), "10.1.1.1example.com");
  EXPECT_EQ(getKeyWithSrcAndDst(dest("a.example.com", "", "")), "invalid IPexample.com");
  EXPECT_EQ(getKeyWithSrcAndDst(nullptr), "");
}

// Zero and negative bucket counts give 0, the same value as a real first bucket, so the result
// alone does not tell a caller that there were no buckets.
TEST(LoadBalance, JumpHash) {
  struct Case {
    uint64_t key;
    int32_t buckets, want;
  } cases[] = {{1, 1, 0}, {42, 57, 43}, {0xDEAD10CC, 1, 0}, {0xDEAD10CC, 666, 361}, {256, 1024, 520},
               {7, 0, 0}, {7, -3, 0}};
  for (auto& c : cases) EXPECT_EQ(jumpHash(c.key, c.buckets), c.want) << c.key << "/" << c.buckets;
  // Growing the bucket count by one moves a key only into the new bucket.
  for (uint64_t k = 0; k < 2000; ++k) {
    uint64_t key = utils::MapHash(std::to_string(k));
    for (int32_t n = 1; n < 40; ++n) {
      auto before = jumpHash(key, n), after = jumpHash(key, n + 1);
      // Buckets count from 0, so n is the index of the one just added. Going from 3 to 4 buckets,
      // a key in bucket 1 may stay in 1 or move to 3, but not to 0 or 2.
      ASSERT_TRUE(after == before || after == n) << k << " " << n;
    }
  }
}

// The destination is the same throughout, so differences between choices come from the turn and
// from liveness alone.
TEST(LoadBalance, RoundRobinTakesLiveMembersInTurn) {
  liveMembers m;
  for (auto n : {"A", "B", "C"}) m.add(n);
  groupParser gp{m};
  auto g = gp.make<LoadBalance>(lbYaml("A, B, C", "round-robin"));
  ASSERT_TRUE(g);
  auto turn = [&](int n) {
    Names out;
    for (int i = 0; i < n; ++i) out.push_back(g->Unwrap(dest("x.com"), true)->Name());
    return out;
  };
  EXPECT_EQ(turn(4), (Names{"A", "B", "C", "A"}));
  // Four touching choices ended on A, so B is next. Passing false looks at that choice without
  // using it up, and asking IsL3Protocol must not use it up either.
  EXPECT_EQ(g->Unwrap(dest("x.com"), false)->Name(), "B");
  EXPECT_FALSE(g->IsL3Protocol(dest("x.com")));
  EXPECT_EQ(turn(1), (Names{"B"})) << "choices without touch keep the turn";

  m.dead("B");
  // The previous choice was B, so the turn stands at C; dead B is then skipped on each pass.
  EXPECT_EQ(turn(4), (Names{"C", "A", "C", "A"}));
  // Liveness belongs to the shared members, but the turn belongs to the group: a new group over
  // the same members starts at A and skips B.
  auto fresh = gp.make<LoadBalance>("{name: R, type: load-balance, proxies: [A, B, C], strategy: round-robin, url: '" +
                                    kTestURL + "'}");
  ASSERT_TRUE(fresh);
  Names freshTurns;
  for (int i = 0; i < 4; ++i) freshTurns.push_back(fresh->Unwrap(dest("x.com"), true)->Name());
  EXPECT_EQ(freshTurns, (Names{"A", "C", "A", "C"}));
  m.dead("A");
  m.dead("C");
  EXPECT_EQ(turn(2), (Names{"A", "A"})) << "nothing live: the first member";
  m.test("B", 0);
  EXPECT_EQ(turn(1), (Names{"B"})) << "the turn stayed after A";
}

TEST(LoadBalance, ConsistentHashingKeepsARegistrableDomainOnOneMember) {
  liveMembers m;
  std::string list;
  for (int i = 0; i < 10; ++i) {
    auto n = "N" + std::to_string(i);
    m.add(n);
    list += (i ? ", " : "") + n;
  }
  groupParser gp{m};
  auto g = gp.make<LoadBalance>(lbYaml(list, ""));  // the default strategy
  ASSERT_TRUE(g);

  // The hash seed differs between processes, so the test cannot name the expected member; it
  // records one choice and compares the others with it.
  auto site = g->Unwrap(dest("www.example.com"), true)->Name();
  for (auto host : {"example.com", "img.example.com", "a.b.c.example.com"})
    EXPECT_EQ(g->Unwrap(dest(host), true)->Name(), site) << host;
  EXPECT_EQ(g->Unwrap(dest("1.2.3.4"), true), g->Unwrap(dest("1.2.3.4", "5.6.7.8"), true))
      << "an IP literal keys on its text";
  EXPECT_EQ(g->Unwrap(dest("", "10.0.0.1"), true), g->Unwrap(dest("10.0.0.1"), true));
  std::set<std::string> spread;
  for (int i = 0; i < 30; ++i) spread.insert(g->Unwrap(dest("site" + std::to_string(i) + ".org"), true)->Name());
  EXPECT_GT(spread.size(), 1u);

  // The site's member dies: another live member takes the whole domain.
  m.dead(site);
  auto moved = g->Unwrap(dest("www.example.com"), true);
  EXPECT_NE(moved->Name(), site);
  EXPECT_TRUE(moved->AliveForTestUrl(kTestURL));
  // The replacement must depend on the domain key too, or hosts of one site would scatter once
  // their member is dead.
  EXPECT_EQ(g->Unwrap(dest("img.example.com"), true), moved);

  // Nothing live but one: whatever the key, that one. The hash is seeded per process, so the survivor must not be
  // the member that already died above.
  const std::string survivor = site == "N7" ? "N3" : "N7";
  for (int i = 0; i < 10; ++i)
    if ("N" + std::to_string(i) != survivor) m.dead("N" + std::to_string(i));
  // Ten different keys may start at different dead members, yet each search has to go on until it
  // reaches the one live member.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(g->Unwrap(dest("s" + std::to_string(i) + ".net"), true)->Name(), survivor);
}

TEST(LoadBalance, StickySessionsKeepAPairForTenMinutes) {
  liveMembers m;
  std::vector<ProxyPtr> members;
  for (int i = 0; i < 10; ++i) members.push_back(m.add("N" + std::to_string(i)));
  std::atomic<int64_t> seconds{1'800'000'000};
  auto clock = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds.load())); };
  // The strategy is called without a group so that the clock can be passed in. The clock lambda
  // holds a reference to seconds, which therefore has to outlive sticky.
  auto sticky = strategyStickySessions(kTestURL, clock);

  auto choices = [&] {
    Names out;
    // Forty sources visiting one site make forty separate pairs, each with its own remembered
    // member.
    for (int i = 0; i < 40; ++i) out.push_back(sticky(members, dest("a.example.com", "", "10.0.0." + std::to_string(i)), true)->Name());
    return out;
  };
  auto first = choices();
  EXPECT_GT(std::set<std::string>(first.begin(), first.end()).size(), 1u) << "new pairs land at random";
  // The entries live 600 s: at 599 s they still hold, and at 601 s they are gone. Had the reads at
  // 599 s renewed them, the check after the second step would still see the first list.
  seconds += 599;
  EXPECT_EQ(choices(), first) << "reading does not renew the entries";
  EXPECT_EQ(sticky(members, dest("www.example.com", "", "10.0.0.3"), true)->Name(), first[3])
      << "the same site from the same source";
  seconds += 2;
  // Single pairs may draw their old member again, so the whole list of forty is compared.
  EXPECT_NE(choices(), first) << "expired after 600 s: drawn again";

  // The remembered member dies: another live one, remembered in its place.
  auto pair = dest("b.example.com", "", "10.9.9.9");
  auto held = sticky(members, pair, true);
  m.dead(held->Name());
  auto next = sticky(members, pair, true);
  EXPECT_NE(next, held);
  EXPECT_TRUE(next->AliveForTestUrl(kTestURL));
  EXPECT_EQ(sticky(members, pair, true), next);

  // Nothing live: the first member, remembered even when the others come back.
  for (auto& p : members) m.dead(p->Name());
  EXPECT_EQ(sticky(members, pair, true), members.front());
  for (auto& p : members) m.test(p->Name(), 0);
  // All ten members are live again here, so only the entry stored while none was live guarantees
  // the first one.
  EXPECT_EQ(sticky(members, pair, true), members.front());
}

TEST(LoadBalance, GroupOptionsAndJson) {
  liveMembers m;
  m.add("A");
  m.add("B");
  groupParser gp{m};
  auto g = gp.make<LoadBalance>(lbYaml("A, B", "sticky-sessions"));
  ASSERT_TRUE(g);
  auto pair = dest("a.example.com", "", "10.0.0.1");
  auto held = g->Unwrap(pair, true);
  // Twenty repeats keep a random draw between two members from passing by luck.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(g->Unwrap(pair, true), held);

  auto md = dest("example.com");
  auto c = await(g->DialContext(Context::Background(), md));
  ASSERT_TRUE(c) << c.error().Text();
  // The chain runs from the member to the group, so L comes last. Which of A and B comes first is
  // left open, as the pair's first draw is random.
  EXPECT_EQ((*c)->Chains().size(), 2u);
  EXPECT_EQ((*c)->Chains().back(), "L");
  (*c)->Close();

  auto j = boost::json::parse(*adapter::NewProxy(g)->MarshalJSON()).as_object();
  EXPECT_EQ(j.at("type").as_string(), "LoadBalance");
  EXPECT_EQ(j.at("all"), boost::json::parse(R"(["A","B"])"));
  EXPECT_EQ(j.at("testUrl").as_string(), kTestURL);
  EXPECT_EQ(j.at("expectedStatus").as_string(), "*");
  // The group picks per connection and has no single current member, so Now is empty and the JSON
  // carries no "now" key.
  EXPECT_FALSE(j.contains("now"));
  EXPECT_FALSE(j.contains("fixed"));
  EXPECT_EQ(g->Now(), "");

  // UDP is offered unless refused, whatever the members say.
  m.table["Q"] = adapter::NewProxy(std::make_shared<noUdpOutbound>());
  auto udp = gp.make<LoadBalance>("{name: U, type: load-balance, proxies: [Q]}");
  ASSERT_TRUE(udp);
  EXPECT_FALSE(m.table["Q"]->SupportUDP());
  EXPECT_TRUE(udp->SupportUDP());
  auto noUdp = gp.make<LoadBalance>("{name: V, type: load-balance, proxies: [DIRECT], disable-udp: true}");
  ASSERT_TRUE(noUdp);
  EXPECT_FALSE(noUdp->SupportUDP());

  // Strategy names must match exactly: a change of case or an underscore for a hyphen is refused,
  // and the error repeats the name as written.
  for (auto s : {"Round-Robin", "consistent_hashing", "random"}) {
    auto bad = gp.parse("{name: W, type: load-balance, proxies: [A], strategy: " + std::string(s) + "}");
    ASSERT_FALSE(bad) << s;
    EXPECT_TRUE(bad.error().Is(ErrUnsupportedStrategy()));
    EXPECT_EQ(bad.error().Text(), std::string("unsupported strategy: ") + s);
    // Each round reuses the name W, and a name already in the provider table is refused as a
    // duplicate, which would hide the strategy error.
    gp.providers.erase("W");
  }
}

}  // namespace
}  // namespace korvel::outboundgroup
