// Parsed rules in the tunnel's rule walk: routes, counters, resolution on demand, sub-rule sets and process
// rules over the test's own sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/rules/common/domain.h"
#include "korvel/rules/wrapper/wrapper.h"
#include "korvel/tunnel/internal.h"
#include "tests/korvel/rules/rules_support.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::rules {
namespace {

using testing::parseLine;
using testing::run;
using testing::toHost;
using testing::toIP;
using wrapper::RuleWrapper;

// Answers every name with 127.0.0.1 and counts the questions.
struct countingResolver {
  // The resolver's callback holds its own share of this counter, so it stays valid even if the
  // callback outlives this object.
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  // Member initialisers run before the constructor body, so this saves the resolver in force
  // before the counting one replaces it. The destructor puts it back, so two of these alive at
  // once must be destroyed in reverse order.
  resolver::ResolverPtr previous = resolver::PrimaryResolver();
  countingResolver() {
    resolver::SetPrimaryResolver(
        resolver::NewSystemResolver([n = asked](const std::string&, int) -> Result<std::vector<IP>> {
          ++*n;
          return std::vector<IP>{IP::V4(127, 0, 0, 1)};
        }));
  }
  ~countingResolver() { resolver::SetPrimaryResolver(previous); }
  int count() const { return asked->load(); }
};

using routed = std::pair<std::string, std::string>;

class TunnelRules : public ::testing::Test {
 protected:
  // The tunnel's settings are reached through free functions and outlast a test. Setting them here
  // gives each test the same start: one test below switches process lookup to Strict, and the next
  // SetUp turns it off again.
  void SetUp() override {
    tunnel::OnRunning();
    tunnel::SetMode(tunnel::TunnelMode::Rule);
    tunnel::SetFindProcessMode(process::FindProcessMode(process::FindProcessMode::Off));
    auto proxy = std::make_shared<korvel::testing::scriptedOutbound>("Proxy");
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())},
                           {"REJECT", adapter::NewProxy(outbound::NewReject())},
                           {"PASS-RULE", adapter::NewProxy(outbound::NewPassRule())},
                           {"Proxy", adapter::NewProxy(proxy)}},
                          {});
  }
  void TearDown() override { tunnel::UpdateRules({}, {}, {}); }

  // Parses and wraps the lines, then replaces the tunnel's rule list with them. The returned
  // wrappers are the very objects the tunnel walks, so counts read through them are live and
  // SetDisabled on them affects later routes. A line that does not parse is reported and left out,
  // which shifts the indices of those after it.
  std::vector<std::shared_ptr<RuleWrapper>> install(std::initializer_list<std::string_view> lines,
                                                    SubRulesPtr subRules = nullptr) {
    std::vector<std::shared_ptr<RuleWrapper>> out;
    tunnel::RuleList list;
    for (auto l : lines) {
      auto r = parseLine(l, subRules);
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r) << l << ": " << r.error().Text();
      if (!r) continue;
      out.push_back(wrapper::NewRuleWrapper(*r));
      list.push_back(out.back());
    }
    tunnel::UpdateRules(std::move(list), {}, {});
    return out;
  }

  // The chosen proxy's name, and the rule's payload ("" when none matched).
  static std::pair<std::string, std::string> route(std::shared_ptr<constant::Metadata> m) {
    // The metadata is shared with the caller, who can read what the walk wrote into it, such as
    // DstIP or ProcessPath. A failure comes back as an "error: " name, so a comparison fails with
    // the reason shown. An empty payload can also mean that a MATCH rule decided.
    auto got = run(tunnel::resolveMetadata(std::move(m)));
    if (!got) return {"error: " + got.error().Text(), ""};
    return {got->proxy->Name(), got->rule ? got->rule->Payload() : ""};
  }
};

TEST_F(TunnelRules, WrappedRulesRouteAndCount) {
  countingResolver dns;
  auto w = install({"DOMAIN-SUFFIX,blocked.test,REJECT", "IP-CIDR,127.0.0.0/8,DIRECT", "MATCH,REJECT"});
  ASSERT_EQ(w.size(), 3u);

  EXPECT_EQ(route(toHost("ads.blocked.test")), routed("REJECT", "blocked.test"));
  EXPECT_EQ(w[0]->HitCount(), 1u);
  // A sum of zero shows that neither counter moved, as both are unsigned.
  EXPECT_EQ(w[1]->HitCount() + w[1]->MissCount(), 0u) << "rules after the hit are not walked";
  EXPECT_EQ(dns.count(), 0) << "a domain hit resolves nothing";

  // Kept in a variable because the resolved address is checked on it after the walk.
  auto local = toHost("localhost");
  EXPECT_EQ(route(local), routed("DIRECT", "127.0.0.0/8"));
  EXPECT_EQ(local->DstIP, IP::V4(127, 0, 0, 1));
  EXPECT_EQ(dns.count(), 1);
  EXPECT_EQ(w[0]->MissCount(), 1u);
  EXPECT_EQ(w[1]->HitCount(), 1u);
  EXPECT_EQ(w[1]->MissCount(), 0u) << "the answer before the address was known is not counted";

  EXPECT_EQ(route(toIP("192.0.2.1")), routed("REJECT", ""));
  EXPECT_EQ(w[1]->MissCount(), 1u);
  EXPECT_EQ(w[2]->HitCount(), 1u);
  // The miss came in a later walk than the hit. The second of slack allows for small backward
  // steps, since system_clock is not monotonic.
  EXPECT_GT(w[1]->MissAt(), w[1]->HitAt() - std::chrono::seconds(1));
  EXPECT_GT(w[1]->HitAt().time_since_epoch().count(), 0);
  EXPECT_EQ(w[0]->HitAt() > std::chrono::system_clock::time_point(), true);

  // A disabled rule is skipped whole: it neither counts nor resolves.
  w[1]->SetDisabled(true);
  EXPECT_EQ(route(toHost("localhost")), routed("REJECT", ""));
  EXPECT_EQ(dns.count(), 1);
  EXPECT_EQ(w[1]->HitCount(), 1u);
  EXPECT_EQ(w[1]->MissCount(), 1u);
  w[1]->SetDisabled(false);
  EXPECT_EQ(route(toHost("localhost")).first, "DIRECT");
  EXPECT_EQ(w[1]->HitCount(), 2u);
  EXPECT_EQ(w[2]->HitCount(), 2u);
}

TEST_F(TunnelRules, NoResolveIsCaseSensitive) {
  {
    // Each block has its own resolver, so the count starts at zero and the earlier resolver is
    // back before the next block begins.
    countingResolver dns;
    install({"IP-CIDR,127.0.0.0/8,DIRECT,no-resolve", "MATCH,REJECT"});
    // With the option recognised, the host stays without an address, the address rule cannot match
    // and MATCH decides.
    EXPECT_EQ(route(toHost("localhost")).first, "REJECT");
    EXPECT_EQ(dns.count(), 0);
  }
  {
    countingResolver dns;
    // In capitals the option has no effect, so the same rule looks the host up and matches
    // 127.0.0.1.
    install({"IP-CIDR,127.0.0.0/8,DIRECT,NO-RESOLVE", "MATCH,REJECT"});
    EXPECT_EQ(route(toHost("localhost")).first, "DIRECT");
    EXPECT_EQ(dns.count(), 1);
  }
}

TEST_F(TunnelRules, SubRuleSetsSkipPassRuleAndStopAtADeadEnd) {
  auto sets = std::make_shared<SubRulesMap>();
  auto build = [&](std::string_view line) {
    auto r = parseLine(line, sets);
    EXPECT_TRUE(r) << line << ": " << r.error().Text();
    return *r;
  };
  install({"SUB-RULE,(NETWORK,TCP),main", "MATCH,DIRECT"}, sets);
  // The sets are filled after the rules that name them, as the configuration does.
  (*sets)["main"] = {build("SUB-RULE,(DOMAIN-SUFFIX,dead.test),empty"), build("DOMAIN,a.test,PASS-RULE"),
                     build("SUB-RULE,(DOMAIN,loop.test),main"), build("MATCH,Proxy")};
  (*sets)["empty"] = {build("DOMAIN,nothing.test,Proxy")};
  (*sets)["byAddress"] = {build("OR,((DOMAIN,never.test),(IP-CIDR,127.0.0.0/8)),Proxy"), build("MATCH,REJECT")};

  // In "main" the dead.test condition fails, the DOMAIN rule hits PASS-RULE and is passed over,
  // the loop.test condition fails, and MATCH gives Proxy.
  EXPECT_EQ(route(toHost("a.test")).first, "Proxy") << "the PASS-RULE hit is skipped";
  // The walk goes from "main" into "empty", whose only rule does not match. It then leaves "main"
  // without trying MATCH,Proxy, and the outer MATCH,DIRECT decides.
  EXPECT_EQ(route(toHost("x.dead.test")), routed("DIRECT", ""))
      << "a nested set that finds nothing ends the outer set";
  EXPECT_EQ(route(toHost("loop.test")).first, "DIRECT") << "a circle of sets ends with no match";
  // An address rule inside a set resolves the host first, and then decides.
  countingResolver dns;
  // This replaces the installed rules but uses the same map of sets, now already filled.
  install({"SUB-RULE,(DST-PORT,80),byAddress", "MATCH,DIRECT"}, sets);
  auto local = toHost("localhost");
  local->DstPort = 80;
  EXPECT_EQ(route(local).first, "Proxy");
  EXPECT_EQ(dns.count(), 1);
  auto udp = toHost("a.test");
  udp->NetWork = constant::NetWork::UDP;
  EXPECT_EQ(route(udp).first, "DIRECT");
}

TEST_F(TunnelRules, ProcessRulesOnOurOwnSocket) {
  tunnel::SetFindProcessMode(process::FindProcessMode(process::FindProcessMode::Strict));
  // Both ends stay open in this variable for the whole test, because process lookup needs a live
  // socket to find its owner.
  auto pair = run(net::LoopbackPair());
  ASSERT_TRUE(pair);
  auto client = pair->first;
  auto exe = std::filesystem::read_symlink("/proc/self/exe");
  std::string name = exe.filename().string();
  // Upper case shows that the process rules compare without regard to case.
  std::string upperName = name;
  for (auto& c : upperName) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string starred = (exe.parent_path().parent_path() / "*" / name).string();
  for (auto& c : starred) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // Uses the client socket's local address and port as the source, so the lookup leads to this
  // test process.
  auto ours = [&] {
    auto m = toIP("127.0.0.1");
    m->DstPort = 9;
    m->SrcIP = client->LocalAddr().Addr();
    m->SrcPort = client->LocalAddr().Port();
    return m;
  };
  // Names a source port that the test has not opened, so the lookup is expected to find no
  // process.
  auto nobodys = [] {
    auto m = toIP("127.0.0.1");
    m->DstPort = 9;
    m->SrcIP = IP::V4(127, 0, 0, 1);
    m->SrcPort = 1;
    return m;
  };
  // The field ours picks the metadata, and want tells whether the rule should match. A lone "*"
  // matches even when no process was found, while a plain name does not.
  struct Case {
    std::string line;
    bool ours, want;
  } cases[] = {
      {"PROCESS-NAME," + upperName + ",Proxy", true, true},
      {"PROCESS-NAME,not-" + name + ",Proxy", true, false},
      {"PROCESS-PATH," + exe.string() + ",Proxy", true, true},
      {"PROCESS-PATH-WILDCARD," + starred + ",Proxy", true, true},
      {"PROCESS-NAME-REGEX,^" + upperName.substr(0, 3) + ".*,Proxy", true, true},
      {"PROCESS-NAME-WILDCARD,*,Proxy", false, true},
      {"PROCESS-NAME," + name + ",Proxy", false, false},
  };
  for (const auto& c : cases) {
    install({c.line, "MATCH,DIRECT"});
    auto m = c.ours ? ours() : nobodys();
    EXPECT_EQ(route(m).first, c.want ? "Proxy" : "DIRECT") << c.line;
    EXPECT_EQ(m->ProcessPath, c.ours ? exe.string() : "") << c.line;
  }
}

TEST(RuleWrapperTime, TextFormsOfTheTimes) {
  wrapper::atomicTime t;
  EXPECT_EQ(t.Load().time_since_epoch().count(), 0) << "never stored reads as the epoch";
  // UnmarshalText returns an error, so false means success.
  EXPECT_FALSE(t.UnmarshalText("2024-02-29T12:30:45.123456789Z"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.Load().time_since_epoch()).count(),
            1709209845123456789);
  // 14:30:45 at +02:00 is 12:30:45 UTC, the same second as before but without the fraction.
  EXPECT_FALSE(t.UnmarshalText("2024-02-29T14:30:45+02:00"));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.Load().time_since_epoch()).count(), 1709209845);
  // In order: 29 February in a common year, a space for the T, no zone, hour 24, a dot without
  // digits, and an offset without its colon.
  for (const char* bad : {"2023-02-29T00:00:00Z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00", "2024-01-01T24:00:00Z",
                          "2024-01-01T00:00:00.Z", "2024-01-01T00:00:00+0200"}) {
    EXPECT_TRUE(t.UnmarshalText(bad)) << bad;
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t.Load().time_since_epoch()).count(), 1709209845)
      << "a failed parse stores nothing";
  auto text = t.MarshalText();
  ASSERT_TRUE(text);
  wrapper::atomicTime back;
  EXPECT_FALSE(back.UnmarshalText(*text)) << *text;
  EXPECT_EQ(back.Load(), t.Load());
  // Swap leaves the epoch in t, so the first exchange below finds what it expects and stores prev.
  // The second still expects the epoch, finds prev and fails.
  auto prev = t.Swap(std::chrono::system_clock::time_point());
  EXPECT_EQ(prev, back.Load());
  EXPECT_TRUE(t.CompareAndSwap(std::chrono::system_clock::time_point(), prev));
  EXPECT_FALSE(t.CompareAndSwap(std::chrono::system_clock::time_point(), prev));
}


// Walks on many threads at once: every hit and miss is counted, and the times read are the latest walk's.
TEST(RuleWrapperCounts, ManyThreadsAddUpAndTheLatestWalkTimeShows) {
  auto w = wrapper::NewRuleWrapper(common::NewDomain("hit.test", "DIRECT"));
  constexpr int kThreads = 8, kWalks = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWalks; ++i) {
        // A fresh helper stands for one walk and carries that walk's time; the threads share only
        // the wrapper.
        constant::RuleMatchHelper h;
        (void)w->Match(testing::toHost(i % 4 ? "miss.test" : "hit.test"), h);
      }
    });
  }
  for (auto& t : threads) t.join();
  // i % 4 is zero for 500 of 2000 walks, so eight threads make 4000 hits and 12000 misses.
  EXPECT_EQ(w->HitCount(), static_cast<uint64_t>(kThreads * kWalks / 4));
  EXPECT_EQ(w->MissCount(), static_cast<uint64_t>(kThreads * kWalks * 3 / 4));

  constant::RuleMatchHelper last;
  (void)w->Match(testing::toHost("miss.test"), last);
  // Exact equality holds only if the miss is stamped with the helper's walk time and not with a
  // second reading of the clock.
  EXPECT_EQ(w->MissAt(), last.WalkTime());
  EXPECT_LE(w->HitAt(), w->MissAt());
  w->SetDisabled(true);
  constant::RuleMatchHelper off;
  EXPECT_FALSE(w->Match(testing::toHost("hit.test"), off).first);
  EXPECT_EQ(w->HitCount(), static_cast<uint64_t>(kThreads * kWalks / 4)) << "a disabled rule counts nothing";
}

// The switch shares a word with the counters' table: making the table on the first count, also one that races
// the switch turning (a match that began before it turned), leaves the switch as it was last set.
TEST(RuleWrapperTest, FirstCountKeepsTheSwitch) {
  for (bool off : {true, false}) {
    wrapper::Counters c;
    c.SetDisabled(off);
    // The first count on new counters makes their table, which must carry over the switch set just
    // before. Counters count even when disabled; leaving out disabled rules is up to the wrapper's
    // Match.
    c.Hit(std::chrono::system_clock::now());
    EXPECT_EQ(c.IsDisabled(), off);
    EXPECT_EQ(c.HitCount(), 1u);
    c.SetDisabled(!off);
    EXPECT_EQ(c.IsDisabled(), !off);
    c.Miss(std::chrono::system_clock::now());
    // Turning the switch once the table exists must not lose the hit already counted.
    EXPECT_EQ(c.HitCount(), 1u);
    EXPECT_EQ(c.MissCount(), 1u);
  }
  // The race falls differently from run to run, so it is tried many times, each with new counters
  // whose table is still to be made.
  for (int round = 0; round < 200; ++round) {
    wrapper::Counters c;
    std::atomic<bool> go{false};
    std::thread counter([&] {
      // Both threads spin until go is set, so that the first count and the switching overlap as
      // much as possible.
      while (!go.load()) {
      }
      c.Hit(std::chrono::system_clock::now());
    });
    std::thread toggler([&] {
      while (!go.load()) {
      }
      // i runs from 0 to 6 and even values disable, so the last call leaves the switch disabled,
      // whatever the other thread does.
      for (int i = 0; i < 7; ++i) c.SetDisabled(i % 2 == 0);
    });
    go = true;
    counter.join();
    toggler.join();
    EXPECT_TRUE(c.IsDisabled()) << round;
    EXPECT_EQ(c.HitCount(), 1u) << round;
  }
}

}  // namespace
}  // namespace korvel::rules
