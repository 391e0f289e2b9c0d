/*
 * Checks the lookup functions that stand in front of the resolvers, and the system resolver behind
 * them. The tests follow one order of sources: an address literal is answered at once, then comes
 * the hosts table, then the given resolver, or the process-wide system slot when none is given.
 * Fixed resolvers count their calls, which shows how far a lookup went. The IPv6 switch, hosts
 * table, IP4P switch and system slot outlive a test, so they are put back either in the fixture's
 * teardown or by hand.
 */
#include "korvel/component/resolver/resolver.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "tests/korvel/common/net/sync.h"

namespace korvel::resolver {
namespace {

namespace asio = boost::asio;
using korvel::testing::Sync;

// Answers every lookup with fixed addresses and counts the calls.
class fixedResolver final : public Resolver {
 public:
  explicit fixedResolver(std::vector<IP> ips) : ips_(std::move(ips)) {}
  void ClearCache() override {}
  Task<Result<std::vector<uint8_t>>> ExchangeContext(ContextPtr, std::vector<uint8_t>) override { co_return Fail("x"); }
  // Despite the name, true goes with a resolver that is asked: the tests below count calls on this
  // one.
  bool Invalid() const override { return true; }
  Task<Result<std::vector<IP>>> LookupIP(ContextPtr, std::string) override {
    ++calls;
    co_return ips_;
  }
  Task<Result<std::vector<IP>>> LookupIPv4(ContextPtr, std::string) override {
    ++calls;
    // SortationAddr splits the list into IPv4 (first) and IPv6 (second).
    co_return SortationAddr(ips_).first;
  }
  Task<Result<std::vector<IP>>> LookupIPv6(ContextPtr, std::string) override {
    ++calls;
    co_return SortationAddr(ips_).second;
  }
  void ResetConnection() override {}
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr, std::string) override { co_return Fail("x"); }
  int calls = 0;

 private:
  std::vector<IP> ips_;
};

// Dereferences without a check, so it takes valid literals only.
IP ip(const char* s) { return *IP::Parse(s); }

class Facade : public ::testing::Test {
 protected:
  void TearDown() override {
    // IPv6 lookups are off between tests; a test that needs them calls SetSkipIPv6(false) first.
    SetSkipIPv6(true);
    SetHostsTable(nullptr);
    SetIP4PEnable(false);
  }
  void hosts(const std::string& name, std::vector<std::string> ips) {
    trie::DomainTrie<HostValue> t;
    ASSERT_FALSE(t.Insert(name, *NewHostValue(ips)));
    SetHostsTable(std::make_shared<const Hosts>(std::move(t)));
  }
  ContextPtr ctx = Context::Background();
};

TEST_F(Facade, LiteralsAndFamilies) {
  SetSkipIPv6(false);
  auto r = std::make_shared<fixedResolver>(std::vector{ip("10.9.9.9")});
  EXPECT_EQ(*Sync(LookupIPv4WithResolver(ctx, "::ffff:10.0.0.1", r)), std::vector{ip("10.0.0.1")});
  EXPECT_TRUE(Sync(LookupIPv6WithResolver(ctx, "10.0.0.1", r)).error().Is(WrongFamilyError()));
  EXPECT_TRUE(Sync(LookupIPv4WithResolver(ctx, "fd00::1", r)).error().Is(WrongFamilyError()));
  EXPECT_EQ(r->calls, 0) << "literals never reach the resolver";

  // An IPv6-only hosts entry does not satisfy an IPv4 lookup.
  hosts("six.x", {"fd00::6"});
  EXPECT_EQ(*Sync(LookupIPv4WithResolver(ctx, "six.x", r)), std::vector{ip("10.9.9.9")});
  EXPECT_EQ(r->calls, 1);
}

TEST_F(Facade, IPv6Disabled) {
  hosts("both.x", {"10.0.0.1", "fd00::1"});
  auto r = std::make_shared<fixedResolver>(std::vector{ip("10.9.9.9"), ip("fd00::9")});
  auto v6 = Sync(LookupIPv6WithResolver(ctx, "both.x", r));
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "ipv6 disabled");
  // The switch limits what is asked, not what the table holds: its IPv6 address is still returned,
  // while the resolver below is asked for IPv4 only.
  EXPECT_EQ(*Sync(LookupIPWithResolver(ctx, "both.x", r)), (std::vector{ip("10.0.0.1"), ip("fd00::1")}));
  EXPECT_EQ(*Sync(LookupIPWithResolver(ctx, "other.x", r)), std::vector{ip("10.9.9.9")}) << "only IPv4 asked";

  // A literal needs no lookup: an IPv6 address stays usable (a nameserver given by its IPv6 address).
  int before = r->calls;
  // Runs once without a resolver and once with r. The count afterwards proves that neither round
  // asked it.
  for (auto* usable : {static_cast<Resolver*>(nullptr), static_cast<Resolver*>(r.get())}) {
    ResolverPtr with = usable ? r : nullptr;
    EXPECT_EQ(*Sync(LookupIPWithResolver(ctx, "2001:db8::1", with)), std::vector{ip("2001:db8::1")});
    EXPECT_EQ(*Sync(LookupIPv6WithResolver(ctx, "::1", with)), std::vector{ip("::1")});
    EXPECT_EQ(*Sync(ResolveIPWithResolver(ctx, "2001:db8::1", with)), ip("2001:db8::1"));
  }
  EXPECT_EQ(r->calls, before);
}

TEST_F(Facade, ResolveKeepsAnsweredForm) {
  SetSkipIPv6(false);
  auto r = std::make_shared<fixedResolver>(std::vector{ip("fd00::1"), ip("::ffff:10.0.0.1")});
  // The mapped address counts as the IPv4 candidate but is returned in its mapped form, unlike the
  // literal in the first test, which was unwrapped.
  EXPECT_EQ(*Sync(ResolveIPWithResolver(ctx, "a.x", r)), ip("::ffff:10.0.0.1"));
  EXPECT_EQ(*Sync(ResolveIPPrefer6WithResolver(ctx, "a.x", r)), ip("fd00::1"));
  auto empty = std::make_shared<fixedResolver>(std::vector<IP>{});
  auto e = Sync(ResolveIPWithResolver(ctx, "none.x", empty));
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(NoAddressError()));
  EXPECT_EQ(e.error().Text(), "couldn't find ip: none.x");
}

TEST_F(Facade, IP4P) {
  // The first row decodes the last three groups: 0x1f90 is port 8080 and c0a8:0101 is 192.168.1.1.
  // With the switch off, with another prefix or with an IPv4 address, both address and port come
  // back unchanged.
  struct {
    const char* in;
    bool on;
    const char* ip;
    const char* port;
  } cases[] = {
      {"2001:0:0:0:0:1f90:c0a8:101", true, "192.168.1.1", "8080"},
      {"2001:0:0:0:0:1f90:c0a8:101", false, "2001::1f90:c0a8:101", "53"},
      {"2002::1f90:c0a8:101", true, "2002::1f90:c0a8:101", "53"},
      {"10.0.0.1", true, "10.0.0.1", "53"},
  };
  for (auto& c : cases) {
    SetIP4PEnable(c.on);
    auto [a, p] = LookupIP4P(ip(c.in), "53");
    EXPECT_EQ(a.String(), c.ip) << c.in;
    EXPECT_EQ(p, c.port) << c.in;
  }
}

// Without a usable resolver every lookup goes to the system slot, which the factory fills on first use (once).
TEST_F(Facade, SystemSlotIsBuiltByTheFactoryOnFirstUse) {
  SetSkipIPv6(false);
  auto sys = std::make_shared<fixedResolver>(std::vector{ip("10.7.7.7")});
  int built = 0;
  // The slot must be empty, or the factory would not be called.
  SetSystemDnsResolver(nullptr);
  auto previous = SetSystemDnsResolverFactory([&]() -> ResolverPtr {
    ++built;
    return sys;
  });
  EXPECT_EQ(*Sync(LookupIPWithResolver(ctx, "a.x", nullptr)), std::vector{ip("10.7.7.7")});
  EXPECT_EQ(*Sync(ResolveIP(ctx, "b.x")), ip("10.7.7.7"));
  EXPECT_EQ(SystemDnsResolver(), sys);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(sys->calls, 2);

  // "localhost" is the hosts table's to answer; the system slot never reads the hosts file itself.
  hosts("localhost", {"127.0.0.1", "::1"});
  EXPECT_TRUE(Sync(ResolveIPWithResolver(ctx, "localhost", nullptr))->IsLoopback());
  EXPECT_EQ(sys->calls, 2);
  // The factory refers to local variables of this test, so it has to be replaced before they go;
  // the filled slot is emptied too.
  SetSystemDnsResolverFactory(std::move(previous));
  SetSystemDnsResolver(nullptr);
}

// A lookup whose call hangs returns at its context's deadline, also when every lookup thread is taken by hanging
// calls; the calls that do finish later still reach their own callers.
TEST(SystemResolver, AHangingLookupReturnsAtItsContextsDeadline) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  // Calls for hang.test block their thread until release is set; other names return at once. The
  // gate is a shared future because many calls wait on it.
  auto r = NewSystemResolver([gate](const std::string& host, int) -> Result<std::vector<IP>> {
    if (host == "hang.test") gate.wait();
    return std::vector<IP>{ip(host == "hang.test" ? "10.0.0.1" : "127.0.0.1")};
  });
  std::vector<std::future<Result<std::vector<IP>>>> stuck;
  // Meant to outnumber the lookup threads: 8 CPUs give 20 hanging calls.
  for (unsigned i = 0; i < 2 * runtime::NumCPU() + 4; i++) {
    stuck.push_back(asio::co_spawn(runtime::Executor(), r->LookupIPv4(Context::Background(), "hang.test"),
                                   asio::use_future));
  }
  SetSystemDnsResolver(r);  // through the facade, as the dialer asks
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto timed = Sync(LookupIPv4WithResolver(ctx, "hang.test", nullptr));
  auto took = std::chrono::steady_clock::now() - start;
  // Cleared before the assertions, because a failed ASSERT leaves the test at once.
  SetSystemDnsResolver(nullptr);
  cancel();
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error(), ErrDeadlineExceeded());
  EXPECT_GE(took, std::chrono::milliseconds(90));
  EXPECT_LT(took, std::chrono::seconds(3));  // the call itself never returns before the release below

  release.set_value();
  for (auto& f : stuck) {
    auto got = f.get();
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->front(), ip("10.0.0.1"));
  }
  // With the gate open, the resolver must be able to serve a new lookup again.
  auto ok = Sync(r->LookupIPv4(Context::Background(), "ok.test"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->front(), ip("127.0.0.1"));
}

TEST(Blacklist, AnyGivenText) {
  AddSystemDnsBlacklist({"10.0.0.53", "10.0.0.54"});
  RemoveSystemDnsBlacklist({"10.0.0.54"});
  // One listed text is enough, whatever the others are.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"1.1.1.1", "10.0.0.53"}));
  EXPECT_FALSE(IsSystemDnsBlacklisted({"10.0.0.54"}));
}

}  // namespace
}  // namespace korvel::resolver
