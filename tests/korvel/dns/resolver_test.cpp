/*
 * Runs resolvers built by NewResolver against scripted in-process upstreams and checks caching,
 * shared queries, fallback, policy order and client reuse. A test first registers its fakes by
 * address in a process-wide map, then names them in cfg, builds the resolver and asks it through
 * exchange, which blocks until the reply is there. The factory of the "fake" scheme turns each
 * record back into the registered client, so a call counter read by the test belongs to the client
 * the resolver used. Cache age follows the fixture's hand-moved clock, while upstream delays and
 * context timeouts run in real time.
 */
#include "korvel/dns/resolver.h"

#include <map>
#include <mutex>

#include "korvel/constant/iface/tunnel.h"
#include "korvel/dns/scheme.h"
#include "tests/korvel/dns/testutil.h"

namespace korvel::dns {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Fake upstreams are reached through nameserver records of the "fake" scheme, by address.
std::mutex fakesMu;
// Guarded by fakesMu. A test and the resolver under test hold the same client through it, and
// adding a name again replaces the earlier entry.
std::map<std::string, std::shared_ptr<fakeClient>> fakes;
// Being a namespace-scope constant, this registers the scheme before a test runs. Records are made
// directly with ns(), so the URL half has nothing to parse and just fails.
const Registrar<Scheme> kFakeScheme{
    {"fake"}, {[](const SchemeURL&) -> Result<SchemeServer> { return Fail("fake nameservers have no URL"); },
               [](const NameServer& ns, const ResolverPtr&) -> dnsClientPtr {
                 std::lock_guard lk(fakesMu);
                 // at() throws for an address that was not registered, where operator[] would
                 // insert a null client and hide a misspelt name.
                 return fakes.at(ns.Addr);
               }}};

// Params is a sorted map, so the order in which a test writes the parameters does not show in the
// record.
NameServer ns(const std::string& net, const std::string& addr, std::map<std::string, std::string> params = {}) {
  NameServer n;
  n.Net = net;
  n.Addr = addr;
  n.Params = std::move(params);
  return n;
}

// Holds the config and the clock for one test. The clock is set before the test body runs, so
// resolvers built from cfg read it.
class DnsResolver : public ::testing::Test {
 protected:
  // The clock reads the fixture through this, so it may be called only while the fixture lives.
  // Adding to now ages cache entries without sleeping.
  void SetUp() override { cfg.Now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); }; }
  // Names such as "slow" are used by more than one test, so none may stay behind for the next.
  void TearDown() override {
    std::lock_guard lk(fakesMu);
    fakes.clear();
  }
  std::shared_ptr<fakeClient> fake(const std::string& name, fakeClient::Fn fn, std::chrono::milliseconds d = {}) {
    auto f = std::make_shared<fakeClient>(name, std::move(fn), d);
    std::lock_guard lk(fakesMu);
    fakes[name] = f;
    return f;
  }
  // A fake answering A queries with addr and TTL ttl.
  std::shared_ptr<fakeClient> answering(const std::string& name, const char* addr, uint32_t ttl = 300,
                                        std::chrono::milliseconds d = {}) {
    // The closure keeps only the addr pointer, so the text must outlive the fake; string literals
    // do.
    return fake(name, [addr, ttl](const Msg& q) -> Result<Msg> { return Reply(q, {{TypeA, ttl, A(addr)}}); }, d);
  }
  Result<Msg> exchange(const DnsResolverPtr& r, const char* name, uint16_t type, ContextPtr ctx = Context::Background()) {
    return await(r->ExchangeContext(ctx, Query(name, type)));
  }
  // Unix seconds. Atomic because a resolver's background work may read the clock while the test
  // moves it.
  std::atomic<int64_t> now{1'700'000'000};
  Config cfg;
};

// The entry lives as long as its shortest TTL, here 60 s. After 20 s the records show 300-20=280
// and 60-20=40; after 61 s the entry is stale, is still served with every TTL at 1, and one
// refresh starts behind it.
TEST_F(DnsResolver, CachedAnswersAgeAndGoStale) {
  auto up = fake("up", [](const Msg& q) -> Result<Msg> {
    return Reply(q, {{TypeA, 300, A("10.0.0.1")}, {TypeA, 60, A("10.0.0.2")}});
  });
  cfg.NameServer = {ns("fake", "up")};
  auto r = NewResolver(cfg).Main;
  ASSERT_TRUE(exchange(r, "a.test", TypeA));
  now += 20;
  // The trailing dot makes no difference to the cache key: this is a hit on the entry stored for
  // "a.test".
  auto hit = exchange(r, "a.test.", TypeA);
  ASSERT_TRUE(hit);
  EXPECT_EQ(TTLs(*hit), (std::vector<uint32_t>{280, 40}));
  EXPECT_EQ(up->calls, 1);

  now += 41;  // expired one second ago
  auto stale = exchange(r, "a.test", TypeA);
  ASSERT_TRUE(stale);
  EXPECT_EQ(TTLs(*stale), (std::vector<uint32_t>{1, 1}));
  EXPECT_TRUE(eventually([&] { return up->calls == 2; })) << "one background refresh";
  // Gives a second, unwanted refresh time to show up before the count is checked again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(up->calls, 2);
  // The clock has not moved since the refresh, so the new entry still has its full TTLs.
  auto refreshed = exchange(r, "a.test", TypeA);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(TTLs(*refreshed), (std::vector<uint32_t>{300, 60}));
}

TEST_F(DnsResolver, WhatIsNotCached) {
  auto empty = fake("empty", [](const Msg& q) -> Result<Msg> { return Reply(q, {}); });
  auto txt = fake("txt", [](const Msg& q) -> Result<Msg> { return Reply(q, {{TypeTXT, 300, {2, 'o', 'k'}}}); });
  cfg.NameServer = {ns("fake", "empty")};
  Policy acme;
  acme.Domain = "+.acme.test";
  acme.NameServers = {ns("fake", "txt")};
  cfg.NameServerPolicy = {acme};
  auto r = NewResolver(cfg).Main;

  ASSERT_TRUE(exchange(r, "nothing.test", TypeA));
  ASSERT_TRUE(exchange(r, "nothing.test", TypeA));
  EXPECT_EQ(empty->calls, 2) << "an empty NOERROR is not cached";

  ASSERT_TRUE(exchange(r, "_acme-challenge.acme.test", TypeTXT));
  ASSERT_TRUE(exchange(r, "_acme-challenge.acme.test", TypeTXT));
  EXPECT_EQ(txt->calls, 2) << "acme challenges are never cached";
  // Same policy and same upstream as the challenge name, so only the name differs: the first query
  // raises the count from 2 to 3 and the second comes from the cache.
  ASSERT_TRUE(exchange(r, "other.acme.test", TypeTXT));
  ASSERT_TRUE(exchange(r, "other.acme.test", TypeTXT));
  EXPECT_EQ(txt->calls, 3) << "other TXT answers are";
}

TEST_F(DnsResolver, ServerFailureOfAResponseCodeServerIsCachedFiveSeconds) {
  // The "rcode" scheme makes its answer from the address, so no fake is registered.
  cfg.NameServer = {ns("rcode", "server_failure")};
  auto r = NewResolver(cfg).Main;
  logLines logs;
  auto first = exchange(r, "sf.test", TypeA);
  ASSERT_TRUE(first);
  EXPECT_EQ(MsgRcode(*first), RcodeServerFailure);
  now += 4;
  ASSERT_TRUE(exchange(r, "sf.test", TypeA));
  EXPECT_EQ(logs.Containing("[DNS] cache hit"), 1);
  // 4+2=6 s, past the 5 s life. A stale answer is logged as a cache hit too, which is why the
  // count still rises.
  now += 2;
  ASSERT_TRUE(exchange(r, "sf.test", TypeA));  // stale after 5 s: served, then refreshed
  EXPECT_EQ(logs.Containing("[DNS] cache hit"), 2);

  // Non-IP questions to a response-code server are not cached.
  ASSERT_TRUE(exchange(r, "sf.test", TypeTXT));
  ASSERT_TRUE(exchange(r, "sf.test", TypeTXT));
  EXPECT_EQ(logs.Containing("] TXT, expire"), 0);
}

TEST_F(DnsResolver, IdenticalQueriesShareOneUpstreamQueryButNotTheReply) {
  // The 300 ms delay keeps the first query in flight while the other 49 arrive and join it.
  auto up = answering("slow", "10.0.0.7", 300, 300ms);
  cfg.NameServer = {ns("fake", "slow")};
  auto r = NewResolver(cfg).Main;
  std::vector<std::future<Result<Msg>>> calls;
  for (int i = 0; i < 50; ++i) {
    // A strand for each call lets the 50 run side by side; one shared strand would put them in
    // sequence between suspensions.
    calls.push_back(boost::asio::co_spawn(boost::asio::make_strand(runtime::Executor()), r->ExchangeContext(Context::Background(), Query("m.test", TypeA)),
                                          boost::asio::use_future));
  }
  std::vector<Msg> replies;
  for (auto& f : calls) {
    auto m = f.get();
    ASSERT_TRUE(m) << m.error().Text();
    replies.push_back(std::move(*m));
  }
  EXPECT_EQ(up->calls, 1);
  // Byte 0 belongs to the message ID, so the flip leaves the answer section alone.
  replies[0][0] ^= 0xff;  // a caller changing its reply changes no other
  EXPECT_NE(replies[0], replies[1]);
  EXPECT_EQ(msgToIP(replies[1]), std::vector<IP>{*IP::Parse("10.0.0.7")});
}

// The caller stops after 50 ms, the upstream answers after 400 ms. Giving up must end only the
// caller's wait, not the upstream query.
TEST_F(DnsResolver, ImpatientCallerGetsItsErrorWhileTheCacheFills) {
  auto up = answering("slow", "10.0.0.8", 300, 400ms);
  cfg.NameServer = {ns("fake", "slow")};
  auto r = NewResolver(cfg).Main;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto res = exchange(r, "late.test", TypeA, ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrDeadlineExceeded())) << res.error().Text();
  cancel();
  // The run goes on and fills the cache (the refresh started for the impatient caller joins it).
  logLines logs;
  EXPECT_TRUE(eventually([&] {
    auto m = exchange(r, "late.test", TypeA);
    // A query that joins the running one succeeds without a cache hit, so success alone is not
    // enough: the loop goes on until an answer comes from the cache.
    return m && logs.Containing("[DNS] cache hit") > 0;
  }));
  EXPECT_EQ(up->calls, 1);
}

// An empty answer in one family is tolerated if the other has addresses; with both empty the
// lookup fails with NoAddressError instead of returning an empty list.
TEST_F(DnsResolver, LookupIPNeverSucceedsEmpty) {
  auto v6only = fake("v6only", [](const Msg& q) -> Result<Msg> {
    auto v = Unpack(q);
    if (v->Questions[0].Type == TypeAAAA) return Reply(q, {{TypeAAAA, 300, AAAA("fd00::1")}});
    return Reply(q, {});
  }, 0ms);
  cfg.NameServer = {ns("fake", "v6only")};
  auto r = NewResolver(cfg).Main;
  auto ips = await(r->LookupIP(Context::Background(), "six.test"));
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, std::vector<IP>{*IP::Parse("fd00::1")});

  auto none = fake("none", [](const Msg& q) -> Result<Msg> { return Reply(q, {}); });
  cfg.NameServer = {ns("fake", "none")};
  auto r2 = NewResolver(cfg).Main;
  auto e = await(r2->LookupIP(Context::Background(), "none.test"));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(resolver::NoAddressError()));

  // Address literals are settled without asking upstream. An IPv4-mapped IPv6 literal counts as
  // IPv4 and comes back unmapped.
  EXPECT_EQ(*await(r2->LookupIPv4(Context::Background(), "::ffff:192.0.2.1")), std::vector<IP>{*IP::Parse("192.0.2.1")});
  EXPECT_TRUE(await(r2->LookupIPv6(Context::Background(), "192.0.2.1")).error().Is(resolver::WrongFamilyError()));
  // The A and AAAA queries for none.test; the two literals added nothing.
  EXPECT_EQ(none->calls, 2);
}

// The prefix text must be valid, as the parse result is dereferenced unchecked.
class prefixMatcher final : public constant::IpMatcher {
 public:
  explicit prefixMatcher(const char* p) : p_(*Prefix::Parse(p)) {}
  bool MatchIp(const IP& ip) const override { return p_.Contains(ip); }

 private:
  Prefix p_;
};

// Compares plain text, not labels: "two.test" also matches "xtwo.test", while ".fb.test" needs
// something before the dot.
class suffixMatcher final : public constant::DomainMatcher {
 public:
  explicit suffixMatcher(std::string s) : s_(std::move(s)) {}
  bool MatchDomain(std::string_view d) const override { return d.ends_with(s_); }

 private:
  std::string s_;
};

TEST_F(DnsResolver, FallbackGroup) {
  auto main = fake("main", [](const Msg& q) -> Result<Msg> {
    auto v = Unpack(q);
    auto& name = v->Questions[0].Name;
    // Unpacked names end in a dot, so the comparisons here need it as well.
    if (name == "cname.test.") return Reply(q, {{TypeCNAME, 300, {1, 'x', 0}}});
    if (v->Questions[0].Type == TypeA) return Reply(q, {{TypeA, 300, A(name == "ten.test." ? "10.0.0.1" : "192.0.2.1")}});
    return Reply(q, {{v->Questions[0].Type, 300, {2, 'm', 'x'}}});
  });
  auto fb = answering("fb", "198.51.100.1");
  cfg.NameServer = {ns("fake", "main")};
  cfg.Fallback = {ns("fake", "fb")};
  cfg.FallbackIPFilter = {std::make_shared<prefixMatcher>("10.0.0.0/8")};
  auto r = NewResolver(cfg).Main;

  // A failed exchange becomes an empty list, so the comparison fails with a readable message
  // instead of dereferencing an error.
  auto ip = [](const Result<Msg>& m) { return m ? msgToIP(*m) : std::vector<IP>{}; };
  EXPECT_EQ(ip(exchange(r, "ten.test", TypeA)), std::vector<IP>{*IP::Parse("198.51.100.1")});
  EXPECT_EQ(fb->calls, 1);
  EXPECT_EQ(ip(exchange(r, "other.test", TypeA)), std::vector<IP>{*IP::Parse("192.0.2.1")});
  EXPECT_EQ(fb->calls, 1) << "no filter match: the fallback is never asked";
  EXPECT_EQ(ip(exchange(r, "cname.test", TypeA)), std::vector<IP>{*IP::Parse("198.51.100.1")});
  EXPECT_EQ(fb->calls, 2) << "an answer without addresses goes to the fallback";
  ASSERT_TRUE(exchange(r, "ten.test", TypeTXT));
  ASSERT_TRUE(exchange(r, "ten.test", TypeMX));
  EXPECT_EQ(fb->calls, 2) << "TXT and MX never go to the fallback";

  // A domain filter sends IP queries to the fallback alone.
  cfg.FallbackDomainFilter = {std::make_shared<suffixMatcher>(".fb.test")};
  auto r2 = NewResolver(cfg).Main;
  // main has already been asked through the first resolver, so the check is relative to this
  // count.
  int before = main->calls;
  EXPECT_EQ(ip(exchange(r2, "x.fb.test", TypeA)), std::vector<IP>{*IP::Parse("198.51.100.1")});
  EXPECT_EQ(main->calls, before);
}

// Neighbouring domain policies are merged into one trie, but a matcher between them splits the
// run: a, then b, then c with d gives three policies. Merging across b would let d be tried ahead
// of it and break first-match order.
TEST_F(DnsResolver, PoliciesKeepTheirOrderAndFirstMatchWins) {
  answering("p1", "10.1.0.1");
  answering("p2", "10.2.0.2");
  answering("p3", "10.3.0.3");
  auto def = answering("def", "10.9.9.9");
  Policy a, b, c, d;
  a.Domain = "+.one.test";
  a.NameServers = {ns("fake", "p1")};
  b.Matcher = std::make_shared<suffixMatcher>("two.test");
  b.NameServers = {ns("fake", "p2")};
  c.Domain = "three.test";
  c.NameServers = {ns("fake", "p3")};
  d.Domain = "*.one.test";  // consecutive with c: same trie
  d.NameServers = {ns("fake", "p3")};
  cfg.NameServer = {ns("fake", "def")};
  cfg.NameServerPolicy = {a, b, c, d};
  auto r = NewResolver(cfg).Main;
  std::vector<std::string> kinds;
  for (auto& p : r->Policies()) kinds.push_back(p->Kind());
  EXPECT_EQ(kinds, (std::vector<std::string>{"trie", "matcher", "trie"}));

  auto first = [&](const char* name) { return msgToIP(*exchange(r, name, TypeA)).at(0).String(); };
  EXPECT_EQ(first("x.one.test"), "10.1.0.1") << "the earlier policy wins over the later trie";
  EXPECT_EQ(first("two.test"), "10.2.0.2");
  EXPECT_EQ(first("three.test"), "10.3.0.3");
  EXPECT_EQ(first("four.test"), "10.9.9.9");
  // Only four.test matched no policy; the other names never reached the default servers.
  EXPECT_EQ(def->calls, 1);
}

// A transport error and a REFUSED reply both count as failures. Which of them comes first is not
// fixed, so either text is accepted.
TEST_F(DnsResolver, AllFailing) {
  fake("bad1", [](const Msg&) -> Result<Msg> { return Fail(Error("boom")); });
  fake("bad2", [](const Msg& q) -> Result<Msg> { return Reply(q, {}, RcodeRefused); });
  cfg.NameServer = {ns("fake", "bad1"), ns("fake", "bad2")};
  auto r = NewResolver(cfg).Main;
  auto e = exchange(r, "f.test", TypeTXT);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrAllFailed()));
  EXPECT_TRUE(e.error().Text() == "all DNS requests failed, first error: boom" ||
              e.error().Text() == "all DNS requests failed, first error: server failure: REFUSED")
      << e.error().Text();

  auto empty = NewResolver(Config{}).Main;
  // Despite its name, Invalid() is true for a resolver with main servers and false for one built
  // from an empty config.
  EXPECT_FALSE(empty->Invalid());
  EXPECT_TRUE(r->Invalid());
  auto noQuestion = Query("x.test", TypeA);
  // Cuts the message to the 12-byte DNS header; byte 5 is the low byte of the question count, so 1
  // becomes 0 and the header agrees with the missing question.
  noQuestion.resize(12);
  noQuestion[5] = 0;
  EXPECT_EQ(await(r->ExchangeContext(Context::Background(), noQuestion)).error().Text(),
            "should have one question at least");
}

TEST_F(DnsResolver, EqualNameServersShareOneClient) {
  cfg.NameServer = {ns("", "127.0.0.1:5300", {{"a", "1"}, {"b", "2"}}), ns("tcp", "127.0.0.1:5300")};
  // The first record differs from the main one only in the order its parameters are written and
  // must share its client; the second has another value for "a" and must not.
  cfg.Fallback = {ns("", "127.0.0.1:5300", {{"b", "2"}, {"a", "1"}}), ns("", "127.0.0.1:5300", {{"a", "2"}, {"b", "2"}})};
  auto proxied = ns("", "127.0.0.1:5300", {{"a", "1"}, {"b", "2"}});
  proxied.ProxyName = "p";
  auto h3 = ns("", "127.0.0.1:5300", {{"a", "1"}, {"b", "2"}});
  h3.PreferH3 = true;
  // Proxy name and PreferH3 are part of a record's identity: each of these differs from the first
  // main server in just one of them and gets its own client.
  cfg.DirectNameServer = {proxied, h3};
  auto all = NewResolver(cfg);
  auto& m = all.Main->Main();
  auto& f = all.Main->FallbackClients();
  EXPECT_EQ(m[0], f[0]);
  EXPECT_NE(m[0], m[1]);
  EXPECT_NE(f[0], f[1]);
  EXPECT_NE(all.Direct->Main()[0], m[0]);
  EXPECT_NE(all.Direct->Main()[1], m[0]);
  // No proxy nameservers are configured, so no resolver is built for them.
  EXPECT_EQ(all.Proxy, nullptr);
}

TEST_F(DnsResolver, ResetConnectionReachesMainFallbackAndDefaultOnly) {
  auto m = answering("m", "10.0.0.1");
  auto f = answering("f", "10.0.0.2");
  auto d = answering("d", "10.0.0.3");
  auto p = answering("p", "10.0.0.4");
  cfg.NameServer = {ns("fake", "m")};
  cfg.Fallback = {ns("fake", "f")};
  cfg.DefaultNameserver = {ns("fake", "d")};
  Policy pol;
  pol.Domain = "p.test";
  pol.NameServers = {ns("fake", "p")};
  cfg.NameServerPolicy = {pol};
  // The counters are read right after this call, so the resets must have reached the clients by
  // the time it returns.
  NewResolver(cfg).Main->ResetConnection();
  EXPECT_EQ(m->resets + f->resets + d->resets, 3);
  EXPECT_EQ(p->resets, 0);
}

}  // namespace
}  // namespace korvel::dns
