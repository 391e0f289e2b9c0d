/*
 * Checks the DNS clients against servers on loopback addresses and then the resolver that follows
 * the system's server list. A scripted server builds each reply from the query and counts the
 * queries per transport, so the tests can tell which path a query took; dnsmasq gives real answers
 * where it is installed. The system resolver tests point the resolv.conf reader at a temporary
 * file and move a fake clock to trigger refreshes. The file path, fallback servers, blacklist,
 * installed resolvers and log level are shared by the whole process, so a test that changes one
 * has to put it back.
 */
#include <atomic>
#include <fstream>

#include "korvel/common/base/runtime.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/system.h"
#include "korvel/log/log.h"
#include "platform/dnsconf/dnsconf.h"
#include "tests/korvel/dns/servers.h"
#include "tests/support/dns_loopback.h"

namespace korvel::dns {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Sets the truncation bit, which is 0x02 in the third byte of the DNS header. The message must
// already have its header.
Msg withTC(Msg m) {
  m[2] |= 0x02;
  return m;
}

// The client subnet option the query carries: family, source length, address bytes; none without.
struct subnet {
  int family = 0, bits = 0;
  std::vector<uint8_t> addr;
};
std::optional<subnet> subnetOf(const Msg& m) {
  auto v = Unpack(m);
  for (auto& rr : v->Records) {
    if (rr.Type != TypeOPT) continue;
    // Options follow one another as a two-byte code, a two-byte length and that many bytes of
    // data, so the next one starts 4 + len further on.
    for (size_t off = rr.RdOffset; off + 4 <= rr.RdOffset + rr.RdLength;) {
      size_t code = size_t(m[off]) << 8 | m[off + 1], len = size_t(m[off + 2]) << 8 | m[off + 3];
      // The data holds two bytes of family, the source length, the scope length and then the
      // address. The address therefore runs from off + 8 to off + 4 + len: with a len of 8, four
      // bytes remain, a full IPv4 address.
      if (code == 8) return subnet{m[off + 4] << 8 | m[off + 5], m[off + 6], {m.begin() + off + 8, m.begin() + off + 4 + len}};
      off += 4 + len;
    }
  }
  return std::nullopt;
}

TEST(PlainClient, TruncatedUDPIsRetriedOnceOverTCP) {
  // Replies on both transports are marked truncated and differ in address, so the address received
  // tells which transport supplied it.
  scriptServer srv([](const Msg& q, bool tcp) -> std::vector<Msg> {
    return {withTC(Reply(q, {{TypeA, 60, A(tcp ? "10.0.0.2" : "10.0.0.1")}}))};
  });
  auto c = clientFor("", srv.Addr());
  EXPECT_EQ(c->Address(), "udp://" + srv.Addr());
  auto r = ask(c, Query("tc.test", TypeA));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(msgToIP(*r), std::vector<IP>{*IP::Parse("10.0.0.2")});
  EXPECT_TRUE(MsgTruncated(*r)) << "a truncated TCP reply is returned as it is";
  EXPECT_EQ(srv.udpQueries, 1);
  EXPECT_EQ(srv.tcpQueries, 1);

  // A client made for tcp does not try UDP first: the UDP count stays at 1 and the TCP count goes
  // from 1 to 2.
  auto t = ask(clientFor("tcp", srv.Addr()), Query("tc.test", TypeA));
  ASSERT_TRUE(t);
  EXPECT_EQ(srv.udpQueries, 1);
  EXPECT_EQ(srv.tcpQueries, 2);
}

TEST(PlainClient, ReplyIds) {
  // The reply with the wrong id comes first. Over UDP the client skips it and waits for the next
  // datagram, since a stray packet can arrive on a socket; over TCP the first mismatch ends the
  // query with an error.
  scriptServer srv([](const Msg& q, bool) -> std::vector<Msg> {
    Msg wrong = Reply(q, {{TypeA, 60, A("10.6.6.6")}});
    // The cast wraps 65535 + 1 to 0, so the id differs from the query's for every starting value.
    SetMsgID(wrong, static_cast<uint16_t>(MsgID(q) + 1));
    return {wrong, Reply(q, {{TypeA, 60, A("10.0.0.1")}})};
  });
  auto udp = ask(clientFor("udp", srv.Addr()), Query("id.test", TypeA));
  ASSERT_TRUE(udp) << udp.error().Text();
  EXPECT_EQ(msgToIP(*udp), std::vector<IP>{*IP::Parse("10.0.0.1")});
  auto tcp = ask(clientFor("tcp", srv.Addr()), Query("id.test", TypeA));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Text(), "id mismatch");
}

TEST(PlainClient, ClientSubnetParameter) {
  scriptServer srv([](const Msg& q, bool) -> std::vector<Msg> { return {Reply(q, {{TypeA, 60, A("10.0.0.1")}})}; });
  // The four queries run one after another, and the indexes into got below rely on that order.
  ASSERT_TRUE(ask(clientFor("", srv.Addr(), {{"ecs", "203.0.113.9"}}), Query("e.test", TypeA)));
  auto own = Query("e.test", TypeA);
  ASSERT_TRUE(setEdns0Subnet(own, *Prefix::Parse("198.51.100.0/24"), false));
  ASSERT_TRUE(ask(clientFor("", srv.Addr(), {{"ecs", "203.0.113.9"}}), own));
  ASSERT_TRUE(ask(clientFor("", srv.Addr(), {{"ecs", "203.0.113.9"}, {"ecs-override", "true"}}), own));
  ASSERT_TRUE(ask(clientFor("", srv.Addr(), {{"ecs", "not-an-address"}}), Query("e.test", TypeA)));

  auto got = srv.Received();
  ASSERT_EQ(got.size(), 4u);
  auto s0 = subnetOf(got[0].first);
  ASSERT_TRUE(s0);
  EXPECT_EQ(s0->family, 1);
  // An address given without a prefix length is sent with all 32 bits. Family 1 is IPv4.
  EXPECT_EQ(s0->bits, 32);
  EXPECT_EQ(s0->addr, A("203.0.113.9"));
  EXPECT_EQ(subnetOf(got[1].first)->bits, 24) << "the query's own subnet stays";
  EXPECT_EQ(subnetOf(got[2].first)->addr, A("203.0.113.9")) << "ecs-override replaces it";
  EXPECT_FALSE(subnetOf(got[3].first)) << "an invalid value sends no subnet";
  // The same message was sent twice, once with ecs-override, so the client must have put the new
  // subnet into a copy.
  auto s = subnetOf(own);
  EXPECT_EQ(s->bits, 24) << "the caller's query is not changed";
}

TEST(PlainClient, RefusedTypesAnswerEmptyWithoutTraffic) {
  scriptServer srv([](const Msg& q, bool) -> std::vector<Msg> {
    return {Reply(q, {{TypeA, 60, A("10.0.0.1")}, {TypeAAAA, 60, AAAA("fd00::1")}})};
  });
  // The last two parameters must have no effect: "abc" is no type number, and "1" is not "true".
  // TXT is type 16, so the TXT query at the end still has to reach the server.
  auto c = clientFor("", srv.Addr(), {{"disable-ipv6", "true"}, {"disable-qtype-65", "true"}, {"disable-qtype-abc", "true"},
                                      {"disable-qtype-16", "1"}});
  // AAAA is refused through disable-ipv6 and HTTPS, which is type 65, through its number. The
  // client makes up the reply itself, so it must copy the query's id and question for the caller
  // to accept it.
  for (uint16_t t : {TypeAAAA, TypeHTTPS}) {
    auto q = Query("d.test", t);
    auto r = ask(c, q);
    ASSERT_TRUE(r);
    EXPECT_EQ(MsgRcode(*r), RcodeSuccess);
    EXPECT_EQ(MsgID(*r), MsgID(q));
    EXPECT_TRUE((*r)[2] & 0x04) << "authoritative";
    EXPECT_TRUE(Unpack(*r)->Records.empty());
    EXPECT_EQ(Unpack(*r)->Questions.at(0).Type, t);
  }
  EXPECT_EQ(srv.udpQueries, 0);
  auto a = ask(c, Query("d.test", TypeA));
  ASSERT_TRUE(a);
  EXPECT_EQ(msgToIP(*a), std::vector<IP>{*IP::Parse("10.0.0.1")}) << "the AAAA record is removed from the reply";
  ASSERT_TRUE(ask(c, Query("d.test", TypeTXT)));
  // Two queries reached the server, A and TXT; the refused ones added nothing.
  EXPECT_EQ(srv.udpQueries, 2);
}

TEST(PlainClient, ResponseCodeServerAnswersAtOnce) {
  // For this scheme the address is the name of the response code to answer with, and no server is
  // involved.
  auto c = clientFor("rcode", "refused");
  EXPECT_EQ(c->Address(), "rcode://refused");
  auto q = Query("r.test", TypeA);
  auto r = ask(c, q);
  ASSERT_TRUE(r);
  EXPECT_EQ(MsgRcode(*r), RcodeRefused);
  EXPECT_TRUE(MsgResponse(*r));
  EXPECT_EQ(Unpack(*r)->Questions.at(0).Name, "r.test.");

  // An unknown code name does not stop the client from being made; the error comes out of the
  // query.
  auto bad = clientFor("rcode", "nonsense");
  EXPECT_EQ(ask(bad, q).error().Text(), "unsupported RCode type: nonsense");
}

TEST(PlainClient, NotYetSupportedSchemesAndProxies) {
  // A DHCP nameserver names an interface; one that does not exist fails its queries with the lookup's error.
  auto dhcp = ask(clientFor("dhcp", "no-such-if0"), Query("x.test", TypeA));
  ASSERT_FALSE(dhcp);
  EXPECT_EQ(dhcp.error().Text(), "interface not found");
  NameServer viaProxy;
  viaProxy.Addr = "127.0.0.1:53";
  viaProxy.ProxyName = "RULES";
  auto r = ask(transform({viaProxy}, nullptr).front(), Query("x.test", TypeA));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("not supported yet"), std::string::npos) << r.error().Text();
}

TEST(PlainClient, TailscaleRegistry) {
  scriptServer srv([](const Msg& q, bool) -> std::vector<Msg> { return {Reply(q, {{TypeA, 60, A("100.64.0.1")}})}; });
  auto ts = clientFor("tailscale", "ts");
  EXPECT_EQ(ts->Address(), "tailscale://ts");
  // The name is looked up when a query is made, so the client can exist before anything is
  // registered under it.
  EXPECT_EQ(ask(ts, Query("t.test", TypeA)).error().Text(), "proxy \"ts\" does not provide Tailscale DNS");
  auto unregisterOld = RegisterTailscaleDnsClient("ts", clientFor("", srv.Addr()));
  auto unregisterNew = RegisterTailscaleDnsClient("ts", clientFor("", srv.Addr()));
  // The second registration has replaced the first, so the first one's function must now do
  // nothing. If it removed whatever is stored under the name, the live client would be lost.
  unregisterOld();
  EXPECT_TRUE(ask(ts, Query("t.test", TypeA))) << "the newer registration stays";
  unregisterNew();
  EXPECT_FALSE(ask(ts, Query("t.test", TypeA)));
}

class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (!srv.Started()) GTEST_SKIP() << "dnsmasq is not installed";
    // A started process may not be listening yet, so this asks until an answer comes. Without the
    // wait the first query of a test could fail by chance.
    ASSERT_TRUE(eventually([&] { return ask(clientFor("", srv.Addr()), Query("h.test", TypeA)).has_value(); }));
  }
  dnsmasq srv;
};

TEST_F(Dnsmasq, AnswersOverUDPAndTCP) {
  for (const char* net : {"udp", "tcp"}) {
    auto c = clientFor(net, srv.Addr());
    auto a = ask(c, Query("h.test", TypeA));
    ASSERT_TRUE(a) << net << ": " << a.error().Text();
    EXPECT_EQ(msgToIP(*a), std::vector<IP>{*IP::Parse("10.1.2.4")}) << net;
    auto aaaa = ask(c, Query("h.test", TypeAAAA));
    ASSERT_TRUE(aaaa);
    EXPECT_EQ(msgToIP(*aaaa), std::vector<IP>{*IP::Parse("fd00::4")}) << net;
    auto txt = ask(c, Query("t.test", TypeTXT));
    ASSERT_TRUE(txt);
    auto v = Unpack(*txt);
    ASSERT_EQ(v->Records.size(), 1u) << net;
    auto& rr = v->Records[0];
    // TXT data starts with a length byte for its string, which the + 1 steps over. This reads the
    // text correctly because the record holds a single string.
    EXPECT_EQ(std::string(txt->begin() + rr.RdOffset + 1, txt->begin() + rr.RdOffset + rr.RdLength), "hello world");
  }
}

TEST_F(Dnsmasq, ResolveIPThroughTheFacade) {
  Config cfg;
  NameServer n;
  n.Addr = srv.Addr();
  cfg.NameServer = {n};
  auto set = std::make_shared<Resolvers>();
  set->Main = NewResolver(cfg).Main;
  resolver::SetPrimaryResolver(set);
  auto ip = await(resolver::ResolveIP(Context::Background(), "h.test"));
  // The resolver is taken out again before the assertion, because a failing ASSERT leaves the
  // function and would leave this one installed for later tests.
  resolver::SetPrimaryResolver(nullptr);
  ASSERT_TRUE(ip) << ip.error().Text();
  EXPECT_EQ(ip->String(), "10.1.2.4");
}

// Lets a test supply its own resolv.conf text, and afterwards restores the path and the fallback
// servers, which belong to the process.
class SystemResolver : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!path.empty()) std::remove(path.c_str());
    platform::dnsconf::SetResolvConfPath(saved);
    // This is the address that the SystemSlot test expects to find, so a test that set another
    // fallback must not leave it behind.
    SetSystemFallbackServers({"127.0.0.1:9"});
  }
  void resolvConf(const std::string& text) {
    // The process id keeps test processes running side by side from writing to the same file.
    path = "/tmp/tarvolen-dns-test-" + std::to_string(getpid()) + ".conf";
    std::ofstream(path) << text;
    platform::dnsconf::SetResolvConfPath(path);
  }
  // Read while the fixture is constructed, before the test can change the path.
  std::string saved = platform::dnsconf::ResolvConfPath();
  std::string path;
};

// With nothing installed, the facade's system slot is this package's system resolver over the operating
// system's servers and the fallback ones (loopback in tests), built on first use.
TEST(SystemSlot, IsTheKernelsOwnSystemResolver) {
  // Clears whatever is installed, so that the next call has to build the default resolver.
  resolver::SetSystemDnsResolver(nullptr);
  auto set = std::dynamic_pointer_cast<Resolvers>(resolver::SystemDnsResolver());
  ASSERT_TRUE(set);
  ASSERT_EQ(set->Main->Main().size(), 1u);
  EXPECT_EQ(set->Main->Main()[0]->Address(), "system[defaultNS](udp://127.0.0.1:9)");
  EXPECT_EQ(resolver::SystemDnsResolver(), set) << "built once";
}

TEST_F(SystemResolver, ReadsResolvConf) {
  // The repeated server is kept once, fec0::1 is dropped while the link-local address keeps its
  // zone, and lines that name no usable server are passed over. The order of the file is kept.
  resolvConf("# comment\nnameserver 127.0.0.2\nnameserver 127.0.0.2\nnameserver fec0::1\nnameserver fe80::1%12\n"
             "search example\nnameserver nonsense\nnameserver ::1\n");
  auto r = dnsReadConfig();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<std::string>{"127.0.0.2", "fe80::1%12", "::1"}));
  // A file that cannot be opened is an error, which keeps it apart from a readable file that lists
  // nothing.
  platform::dnsconf::SetResolvConfPath("/nonexistent/resolv.conf");
  EXPECT_FALSE(dnsReadConfig());
}

TEST_F(SystemResolver, FallsBackToDefaultServers) {
  dnsmasq fb;
  if (!fb.Started()) GTEST_SKIP() << "dnsmasq is not installed";
  // The file is readable but names no server, so the fallback list is used and the address text is
  // marked with [defaultNS].
  resolvConf("search example\n");
  SetSystemFallbackServers({fb.Addr()});
  auto sys = NewSystemDnsResolver();
  EXPECT_EQ(sys->Main->Main().front()->Address(), "system[defaultNS](udp://" + fb.Addr() + ")");
  ASSERT_TRUE(eventually([&] { return await(sys->LookupIPv4(Context::Background(), "h.test")).has_value(); }));
  EXPECT_EQ(await(sys->LookupIPv4(Context::Background(), "h.test"))->at(0).String(), "10.1.2.4");
}

TEST_F(SystemResolver, UsesTheListedServers) {
  if (geteuid() != 0) GTEST_SKIP() << "binding port 53 needs root";
  // A nameserver line gives an address without a port and the client adds 53, so this server has
  // to listen on that port.
  dnsmasq listed("127.0.0.77", 53);
  std::this_thread::sleep_for(100ms);
  auto probe = clientFor("", "127.0.0.77:53");
  // The answer itself is compared, because some other server could hold the port and reply with
  // something else.
  auto answered = [&] {
    auto r = ask(probe, Query("h.test", TypeA));
    return r && msgToIP(*r) == std::vector<IP>{*IP::Parse("10.1.2.4")};
  };
  if (!listed.Started() || !eventually(answered)) {
    GTEST_SKIP() << "no dnsmasq on 127.0.0.77:53 (port in use?)";
  }
  resolvConf("nameserver 127.0.0.77\n");
  auto sys = NewSystemDnsResolver();
  auto ips = await(sys->LookupIPv4(Context::Background(), "h.test"));
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(ips->at(0).String(), "10.1.2.4");
  EXPECT_EQ(sys->Main->Main().front()->Address(), "system(udp://127.0.0.77:53)");
}

// The address text after a refresh of the system's list, as a query would make it.
std::string refreshed(const dnsClientPtr& c) {
  // An empty error tests false, so EXPECT_FALSE here means that the refresh went well.
  auto e = await(refreshSystemClient(c, Context::Background()));
  EXPECT_FALSE(e) << e.Text();
  return c->Address();
}

TEST_F(SystemResolver, AServerAbsentFourteenRefreshesGoes) {
  // Blacklisted once taken in, a server is only used again while its old entry is kept.
  for (int absent : {13, 14}) {
    std::atomic<int64_t> now{1'000'000};
    // The client reads the time through this function, so adding to now moves its clock without
    // any waiting.
    auto c = newSystemClient({}, [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); });
    resolvConf("nameserver 127.0.0.2\nnameserver 127.0.0.3\n");
    EXPECT_EQ(refreshed(c), "system(udp://127.0.0.2:53,udp://127.0.0.3:53)");
    // This has to come after the first refresh: blacklisted earlier, the server would not have
    // been taken in at all.
    resolver::AddSystemDnsBlacklist({"127.0.0.3"});
    resolvConf("nameserver 127.0.0.2\n");
    for (int i = 0; i < absent; ++i) {
      // Each step takes the clock past the refresh interval. Without it the client would return
      // the list it holds and the absence would not be counted.
      now += 301;
      EXPECT_EQ(refreshed(c), "system(udp://127.0.0.2:53)");
    }
    resolvConf("nameserver 127.0.0.2\nnameserver 127.0.0.3\n");
    now += 301;
    EXPECT_EQ(refreshed(c), absent == 13 ? "system(udp://127.0.0.2:53,udp://127.0.0.3:53)" : "system(udp://127.0.0.2:53)")
        << "absent " << absent << " refreshes";
    // The blacklist outlives the client, so it must be cleared before the next round lists the
    // server again.
    resolver::RemoveSystemDnsBlacklist({"127.0.0.3"});
  }
}

// A read that lists no usable server starts the interval as any other: the file is not read again per query.
TEST_F(SystemResolver, AnUnusableListWaitsForTheInterval) {
  std::atomic<int64_t> now{1'000'000};
  auto c = newSystemClient({}, [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now.load())); });
  resolver::AddSystemDnsBlacklist({"127.0.0.4"});
  resolvConf("nameserver 127.0.0.4\n");
  // The one listed server is blacklisted, so the list is empty, but the read itself worked and the
  // interval starts.
  EXPECT_EQ(refreshed(c), "system()");
  resolver::RemoveSystemDnsBlacklist({"127.0.0.4"});
  EXPECT_EQ(refreshed(c), "system()") << "read again before the interval";
  // Once the interval has passed the file is read again, and the server, no longer blacklisted,
  // appears.
  now += 301;
  EXPECT_EQ(refreshed(c), "system(udp://127.0.0.4:53)");
  resolvConf("");
  auto empty = newSystemClient();
  // With no server to ask, the exchange must return the all-failed error and not an empty reply.
  auto e = await(empty->ExchangeContext(Context::Background(), Query("x.test", TypeA)));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrAllFailed())) << e.error().Text();
}

// Queries through the resolver, with its debug lines on, over a system list that is empty: the list is read
// once, on the blocking pool, and an unreadable list is not re-read by the address texts either.
TEST_F(SystemResolver, QueriesOverAnEmptyListReadItOnceOffTheIoThreads) {
  for (bool readable : {true, false}) {
    SCOPED_TRACE(readable ? "empty list" : "unreadable list");
    // Shared with the reader: a refresh still queued on the pool may run after this round's scope ends.
    auto counts = std::make_shared<std::pair<std::atomic<int>, std::atomic<int>>>(0, 0);
    auto& reads = counts->first;
    auto& onIo = counts->second;
    // The third argument takes the place of the resolv.conf reader, which lets the test count the
    // reads and choose whether they fail.
    auto c = newSystemClient({}, {}, [counts, readable]() -> Result<std::vector<std::string>> {
      ++counts->first;
      // Reading a file blocks, and on an io thread that would hold up the other work waiting
      // there.
      if (runtime::Io().get_executor().running_in_this_thread()) ++counts->second;
      if (!readable) return Fail("open resolv.conf: no such file");
      return std::vector<std::string>{};
    });
    auto set = NewResolver(Config{});
    set.Main->SetMain({c});
    // The debug lines include client addresses, so building those texts is exercised too. The
    // level is process-wide and is put back after the loop.
    auto level = log::CurrentLevel();
    log::SetLevel(log::LogLevel::Debug);
    // The names differ, so an answer remembered for one query cannot serve the next.
    for (int i = 0; i < 20; ++i) {
      auto r = await(set.Main->LookupIPv4(Context::Background(), "q" + std::to_string(i) + ".test"));
      EXPECT_FALSE(r);
      // Called for its side effects alone: building the text must not read the list, or the count
      // of one read below would be exceeded.
      c->Address();
    }
    log::SetLevel(level);
    EXPECT_EQ(onIo.load(), 0);
    // A read error leaves the interval where it was: every exchange tries again, still off the io threads.
    if (readable) EXPECT_EQ(reads.load(), 1);
    else EXPECT_GE(reads.load(), 20);
  }
}

}  // namespace
}  // namespace korvel::dns
