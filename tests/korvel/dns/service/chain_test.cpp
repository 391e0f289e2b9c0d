// The handler chain and the enhancer, asked through the service over a scripted upstream.
#include <gtest/gtest.h>

#include "korvel/component/resolver/relay.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/service.h"
#include "tests/korvel/dns/service/fixture.h"

namespace korvel::dns::test {
namespace {

class chainTest : public ::testing::Test {
 protected:
  // The upstream answers A with 10.9.9.9 (TTL 60) and 127.0.0.1, AAAA with 2001:db8::9, MX with one record.
  scriptServer up{[](const Msg& q, bool) -> std::vector<Msg> {
    auto v = Unpack(q);
    switch (v->Questions[0].Type) {
      case TypeA:
        return {Reply(q, {{TypeA, 60, A("10.9.9.9")}, {TypeA, 60, A("127.0.0.1")}})};
      case TypeAAAA:
        return {Reply(q, {{TypeAAAA, 60, AAAA("2001:db8::9")}})};
      case TypeMX:
        return {Reply(q, {{TypeMX, 60, {0, 10, 0}}})};
      default:
        return {Reply(q, {})};
    }
  }};

  void TearDown() override { resolver::SetHostsTable(std::make_shared<resolver::Hosts>()); }

  std::shared_ptr<ResolverEnhancer> enhancer(constant::DNSMode mode, bool ipv6 = false, bool useHosts = false) {
    auto p4 = *fakeip::Pool::New(*Prefix::Parse("198.18.0.0/16"), 1000, false);
    auto p6 = *fakeip::Pool::New(*Prefix::Parse("fc00::/64"), 1000, false);
    auto skip = std::make_shared<fakeip::Skipper>();
    skip->Host = {std::make_shared<exactMatcher>("skipped.test")};
    return NewEnhancer(ipv6, mode, p4, p6, skip, 7, useHosts);
  }
  ServicePtr service(const std::shared_ptr<ResolverEnhancer>& e) { return NewService(upstream(up.Addr()), e); }
  // Counts both transports, so a query repeated over TCP would show up too.
  int upstreamQueries() { return up.udpQueries + up.tcpQueries; }
};

TEST_F(chainTest, FakeIPAnswersWithoutUpstream) {
  auto e = enhancer(constant::DNSMode::FakeIP);
  auto s = service(e);
  auto a = serve(s, Query("Fake.Test", TypeA));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(answers(*a), (std::vector<std::string>{"A 7 198.18.0.4"}));
  EXPECT_EQ(MsgRcode(*a), RcodeSuccess);
  // The first query was spelled "Fake.Test"; getting the same address here shows that the pool's
  // key ignores case.
  EXPECT_EQ(answers(*serve(s, Query("fake.test", TypeA))), (std::vector<std::string>{"A 7 198.18.0.4"}));
  EXPECT_EQ(upstreamQueries(), 0);

  // IPv6 off: no IPv6 pool, an empty reply; HTTPS and SVCB empty too.
  for (uint16_t t : {TypeAAAA, TypeHTTPS, uint16_t{64}}) {
    auto r = serve(s, Query("fake.test", t));
    ASSERT_TRUE(r);
    EXPECT_TRUE(answers(*r).empty()) << t;
    EXPECT_EQ(MsgRcode(*r), RcodeSuccess) << t;
  }
  EXPECT_EQ(upstreamQueries(), 0);

  // The fake-IP step does not take MX, so this is the first query to reach the upstream.
  auto mx = serve(s, Query("fake.test", TypeMX));
  ASSERT_TRUE(mx);
  EXPECT_EQ(answers(*mx).size(), 1u);
  auto skipped = serve(s, Query("skipped.test", TypeA));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(answers(*skipped), (std::vector<std::string>{"A 60 10.9.9.9", "A 60 127.0.0.1"}));
  // One for the MX query and one for the skipped name; the five queries before them added none.
  EXPECT_EQ(upstreamQueries(), 2);

  // The enhancer knows the handed-out address; the pool's own gateway and last address are no fake IPs.
  EXPECT_EQ(e->FindHostByIP(*IP::Parse("198.18.0.4")), std::pair(std::string("fake.test"), true));
  EXPECT_TRUE(e->IsFakeIP(*IP::Parse("198.18.3.3")));
  EXPECT_TRUE(e->IsExistFakeIP(*IP::Parse("198.18.0.4")));
  EXPECT_FALSE(e->IsExistFakeIP(*IP::Parse("198.18.3.3")));
  EXPECT_FALSE(e->IsFakeIP(*IP::Parse("198.18.0.1")));
  EXPECT_FALSE(e->IsFakeIP(*IP::Parse("198.18.255.255")));
  EXPECT_TRUE(e->IsFakeBroadcastIP(*IP::Parse("198.18.255.255")));
  EXPECT_FALSE(e->IsFakeIP(*IP::Parse("10.9.9.9")));
}

TEST_F(chainTest, FakeIPWithIPv6UsesTheIPv6Pool) {
  auto s = service(enhancer(constant::DNSMode::FakeIP, true));
  auto r = serve(s, Query("fake.test", TypeAAAA));
  ASSERT_TRUE(r);
  // TTL 7 and fc00::4 come from the pool; the upstream would have given TTL 60 and 2001:db8::9.
  EXPECT_EQ(answers(*r), (std::vector<std::string>{"AAAA 7 fc00::4"}));
}

TEST_F(chainTest, HostsAnswerFirstAndFeedTheMapping) {
  setHosts({{"host.test", {"192.0.2.1", "2001:db8::1"}}, {"alias.test", {"target.test"}}});
  auto e = enhancer(constant::DNSMode::FakeIP, true, true);
  auto s = service(e);
  auto a = serve(s, Query("host.test", TypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(answers(*a), (std::vector<std::string>{"A 10 192.0.2.1"}));
  auto aaaa = serve(s, Query("host.test", TypeAAAA));
  ASSERT_TRUE(aaaa);
  EXPECT_EQ(answers(*aaaa), (std::vector<std::string>{"AAAA 10 2001:db8::1"}));
  // Answers from the hosts table enter the mapping as well, so a later connection to the address
  // can be traced to its name.
  EXPECT_EQ(e->FindHostByIP(*IP::Parse("192.0.2.1")), std::pair(std::string("host.test"), true));
  EXPECT_EQ(e->FindHostByIP(*IP::Parse("2001:db8::1")), std::pair(std::string("host.test"), true));
  EXPECT_FALSE(e->IsExistFakeIP(*IP::Parse("198.18.0.4")));  // the fake-IP step did not run

  // An alias to a name the table does not know: the CNAME first, then what the later steps answer for it.
  auto alias = serve(s, Query("alias.test", TypeA));
  ASSERT_TRUE(alias) << alias.error().Text();
  EXPECT_EQ(answers(*alias), (std::vector<std::string>{"CNAME 10 target.test.", "A 7 198.18.0.4"}));
  // The later steps worked on target.test, yet the reply must repeat the question the client sent.
  EXPECT_EQ(Unpack(*alias)->Questions.at(0).Name, "alias.test.");
  // A CNAME query is complete with the alias itself, so no address of the target follows.
  auto cname = serve(s, Query("alias.test", TypeCNAME));
  ASSERT_TRUE(cname);
  EXPECT_EQ(answers(*cname), (std::vector<std::string>{"CNAME 10 target.test."}));
}

TEST_F(chainTest, RedirHostMapsRealAnswers) {
  auto e = enhancer(constant::DNSMode::Mapping, true);
  auto s = service(e);
  ASSERT_TRUE(serve(s, Query("real.test", TypeA)));
  ASSERT_TRUE(serve(s, Query("real.test", TypeAAAA)));
  EXPECT_EQ(e->FindHostByIP(*IP::Parse("10.9.9.9")), std::pair(std::string("real.test"), true));
  EXPECT_EQ(e->FindHostByIP(*IP::Parse("2001:db8::9")), std::pair(std::string("real.test"), true));
  EXPECT_FALSE(e->FindHostByIP(*IP::Parse("127.0.0.1")).second);
  EXPECT_TRUE(e->MappingEnabled());
  EXPECT_FALSE(e->FakeIPEnabled());
  // The enhancer was given pools here too; in this mode their range does not count as fake.
  EXPECT_FALSE(e->IsFakeIP(*IP::Parse("198.18.3.3")));

  // A reload carries the mapping over.
  auto next = enhancer(constant::DNSMode::Mapping, true);
  // The new enhancer has served no query, so whatever it finds below can only come from the old
  // one.
  next->PatchFrom(*e);
  EXPECT_EQ(next->FindHostByIP(*IP::Parse("10.9.9.9")), std::pair(std::string("real.test"), true));
}

TEST_F(chainTest, PatchFromKeepsMemoryPoolMappings) {
  auto e = enhancer(constant::DNSMode::FakeIP);
  ASSERT_TRUE(serve(service(e), Query("kept.test", TypeA)));
  auto next = enhancer(constant::DNSMode::FakeIP);
  next->PatchFrom(*e);
  // Checked before the new service is asked anything, so the entry must have been carried over and
  // not made afresh.
  EXPECT_EQ(next->FindHostByIP(*IP::Parse("198.18.0.4")), std::pair(std::string("kept.test"), true));
  auto again = serve(service(next), Query("kept.test", TypeA));
  ASSERT_TRUE(again);
  EXPECT_EQ(answers(*again), (std::vector<std::string>{"A 7 198.18.0.4"}));
  EXPECT_FALSE(next->FlushFakeIP());
  // After the flush the address no longer leads back to a name.
  EXPECT_FALSE(next->FindHostByIP(*IP::Parse("198.18.0.4")).second);
}

TEST_F(chainTest, NormalModeWithoutIPv6AnswersAAAAEmpty) {
  auto s = service(enhancer(constant::DNSMode::Normal));
  auto r = serve(s, Query("real.test", TypeAAAA));
  ASSERT_TRUE(r);
  EXPECT_TRUE(answers(*r).empty());
  // With IPv6 off the AAAA query is answered empty on the spot, even in a mode without fake IPs or
  // mapping.
  EXPECT_EQ(upstreamQueries(), 0);
  auto a = serve(s, Query("real.test", TypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(answers(*a).size(), 2u);
  EXPECT_TRUE(MsgResponse(*a));
  // Byte 2 of the DNS header holds QR, opcode, AA, TC and RD; 0x04 is the AA bit.
  EXPECT_TRUE((*a)[2] & 0x04) << "authoritative";
}

TEST_F(chainTest, QueryWithoutQuestionFails) {
  auto s = service(enhancer(constant::DNSMode::Normal));
  // A bare 12-byte header whose question count is zero.
  Msg q(12, 0);
  auto r = serve(s, q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "at least one question is required");
}

TEST_F(chainTest, FacadeRelayAnswersThroughTheService) {
  resolver::SetDnsService(service(enhancer(constant::DNSMode::FakeIP)));
  auto q = Query("relay.test", TypeA);
  std::vector<std::byte> out(2048);
  auto r = await(resolver::RelayDnsPacket(Context::Background(), std::as_bytes(std::span(q)), out));
  // Reset before the assertion: a failed ASSERT returns at once and would leave the global service
  // in place, still aimed at an upstream that ends with this test.
  resolver::SetDnsService(nullptr);
  ASSERT_TRUE(r);
  Msg reply(reinterpret_cast<const uint8_t*>(r->Bytes.data()), reinterpret_cast<const uint8_t*>(r->Bytes.data()) + r->Bytes.size());
  // The relay must hand back the client's own id, or the client would drop the reply.
  EXPECT_EQ(MsgID(reply), MsgID(q));
  EXPECT_EQ(answers(reply), (std::vector<std::string>{"A 7 198.18.0.4"}));
}

// The UDP server answers from AnswerNow whatever is ready at once: each such answer must be the chain's own, byte
// for byte, over modes, flags, an EDNS record and names spelled otherwise than the cached question.
TEST_F(chainTest, AnswersReadyAtOnceAreTheChainsBytes) {
  setHosts({{"host.test", {"192.0.2.1"}}});
  // A frozen clock: the cached TTLs must not tick between the two answers compared.
  Config cfg;
  NameServer n;
  n.Addr = up.Addr();
  cfg.NameServer = {n};
  const auto frozen = std::chrono::system_clock::now();
  cfg.Now = [frozen] { return frozen; };
  // One resolver serves all the modes below, so its cache outlives each of them and later modes
  // can find answers ready even in round 0.
  std::shared_ptr<resolver::Resolver> r = NewResolver(cfg).Main;

  auto withEdns = [](Msg q) {
    const uint8_t opt[] = {0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
    q.insert(q.end(), opt, opt + sizeof opt);
    // Low byte of the header's additional-record count; without it the appended record would be
    // stray bytes after the message.
    q[11] = 1;
    return q;
  };
  auto flags = [](Msg q, uint8_t hi, uint8_t lo) {
    // Bytes 2 and 3 of the header are the flags: the case below passes 0x00 to clear RD and 0x10
    // to set CD.
    q[2] = hi;
    q[3] = lo;
    return q;
  };
  struct Case {
    const char* what;
    Msg query;
  };
  const std::vector<Case> queries = {
      {"A", Query("now.test", TypeA)},
      {"A, other case", Query("NoW.Test", TypeA)},
      {"A with EDNS", withEdns(Query("now.test", TypeA))},
      {"A without RD, with CD", flags(Query("now.test", TypeA), 0x00, 0x10)},
      {"AAAA", Query("now.test", TypeAAAA)},
      {"HTTPS", Query("now.test", TypeHTTPS)},
      {"MX", Query("now.test", TypeMX)},
      {"skipped", Query("skipped.test", TypeA)},
      {"hosts entry", Query("host.test", TypeA)},
  };
  struct Mode {
    constant::DNSMode mode;
    bool ipv6, hosts;
  };
  for (const Mode& m : {Mode{constant::DNSMode::Normal, false, false}, Mode{constant::DNSMode::Normal, true, true},
                        Mode{constant::DNSMode::FakeIP, false, true}, Mode{constant::DNSMode::FakeIP, true, false},
                        Mode{constant::DNSMode::Mapping, false, false}}) {
    auto e = enhancer(m.mode, m.ipv6, m.hosts);
    auto s = NewService(r, e);
    int ready = 0;
    for (int round = 0; round < 2; ++round) {  // the second round finds the upstream's answers cached
      for (const auto& c : queries) {
        const std::string what = std::string(c.what) + " in mode " + std::to_string(int(m.mode)) +
                                 (m.ipv6 ? " with IPv6" : "") + (m.hosts ? " with hosts" : "") + ", round " +
                                 std::to_string(round);
        MsgView v;
        ASSERT_FALSE(UnpackInto(c.query, v)) << what;
        Msg now = {1, 2, 3};  // whatever the buffer held before is overwritten
        // Asked before the chain, so that it cannot profit from what the chain caches or allots
        // for the same query.
        const bool at = s->AnswerNow(c.query, v, now);
        auto chain = serve(s, c.query);
        ASSERT_TRUE(chain) << what;
        // Not being ready is no failure. The chain has still run by now, which fills the cache for
        // the next round.
        if (!at) continue;
        ++ready;
        // Compares whole messages, so id, flags, the spelling of the question and the order of
        // records must all agree.
        EXPECT_EQ(now, *chain) << what;
      }
    }
    if (m.mode == constant::DNSMode::FakeIP) {
      // The four A queries for now.test, over two rounds, are enough to make 8.
      EXPECT_GE(ready, 8) << "fake-IP A, AAAA or HTTPS answers, both rounds";
      EXPECT_EQ(e->FindHostByIP(*IP::Parse("198.18.0.4")).first, "now.test");
    } else {
      EXPECT_GE(ready, 3) << "cached A answers of the second round";
    }
  }
  // A cached answer given at once feeds the mapping as the chain's mapping step does.
  auto mapped = enhancer(constant::DNSMode::Mapping);
  {
    auto q = Query("now.test", TypeA);
    MsgView v;
    ASSERT_FALSE(UnpackInto(q, v));
    Msg out;
    // The resolver already holds now.test from the rounds above, so a new service can answer
    // without its chain having run.
    ASSERT_TRUE(NewService(r, mapped)->AnswerNow(q, v, out));
    EXPECT_EQ(mapped->FindHostByIP(*IP::Parse("10.9.9.9")), std::pair(std::string("now.test"), true));
  }
  // A query without a question is left to the chain, which refuses it.
  auto s = NewService(r, enhancer(constant::DNSMode::FakeIP));
  Msg none(12, 0);
  MsgView v;
  // The bare header parses without error, so the refusal below is AnswerNow's own decision.
  ASSERT_FALSE(UnpackInto(none, v));
  Msg out;
  EXPECT_FALSE(s->AnswerNow(none, v, out));
}

}  // namespace
}  // namespace korvel::dns::test
