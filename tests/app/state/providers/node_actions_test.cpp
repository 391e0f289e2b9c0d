// Node picks and delay tests against a scripted core on the virtual clock.
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QThreadPool>
#include <gtest/gtest.h>

#include "app/database/profiles_dao.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/node_actions.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/profiles.h"
#include "app/state/providers/proxies_view.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/fake_core.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state::node_actions_test {
namespace {

using namespace std::chrono_literals;
using models::Delay;
using models::DelayMap;
using models::Group;
using models::GroupType;
using models::List;
using models::Proxy;

// One recorded core call. The virtual time takes part in the comparison, so an expected list
// checks when each call was made as well as its order and arguments.
struct Call {
  std::string method;
  std::string group;
  std::string proxy;
  std::chrono::milliseconds at;
  bool chain = false;
  friend bool operator==(const Call& a, const Call& b) {
    return a.method == b.method && a.group == b.group && a.proxy == b.proxy && a.at == b.at && a.chain == b.chain;
  }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Call.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Call& c, std::ostream* os) {
  *os << c.method << "(" << c.group << ", " << c.proxy << ") at " << c.at.count() << (c.chain ? " chain" : "");
}

// A core whose replies the test scripts: change replies in order, and per node a delay answer after a wait, no
// answer within the reply limit (silent), or a thrown error.
class ScriptedCore final : public NodeCoreCalls {
 public:
  explicit ScriptedCore(VirtualClock& clock) : clock_(clock) {}

  // Takes the next scripted reply from the front. An empty string means success, and so does an
  // exhausted list: with {"", "exit refused"} the first change passes, the second is refused and a
  // third would pass again.
  QCoro::Task<std::string> changeProxy(std::string groupName, std::string proxyName) override {
    calls.push_back({"changeProxy", groupName, proxyName, clock_.elapsed()});
    std::string reply;
    if (!changeReplies.empty()) {
      reply = changeReplies.front();
      changeReplies.erase(changeReplies.begin());
    }
    co_return reply;
  }
  QCoro::Task<bool> closeConnections() override {
    calls.push_back({"closeConnections", "", "", clock_.elapsed()});
    co_return true;
  }
  QCoro::Task<bool> resetConnections() override {
    calls.push_back({"resetConnections", "", "", clock_.elapsed()});
    co_return true;
  }
  // Records the call and raises the counter before its first suspension, so a test that has been
  // started is visible at once, without moving the clock. For this method the `group` field of the
  // record holds the test URL.
  QCoro::Task<Delay> asyncTestDelay(std::string proxyName, std::string testUrl,
                                    std::optional<models::ChainProxyProps> chain) override {
    calls.push_back({"asyncTestDelay", testUrl, proxyName, clock_.elapsed(), chain.has_value()});
    ++open;
    maxOpen = std::max(maxOpen, open);
    // Throws before any wait. The counter goes down first, since otherwise a broken test would
    // look open for good and spoil the limit checks.
    if (throwing.contains(proxyName)) {
      --open;
      throw std::runtime_error("test of " + proxyName + " broke");
    }
    const bool silent = this->silent.contains(proxyName);
    // Ten seconds lies beyond the six-second reply limit that the silent-core test expects, so the
    // answer does come, but too late. Nodes without a scripted wait take 100 ms.
    const auto wait = silent ? 10s : (waits.contains(proxyName) ? waits[proxyName] : 100ms);
    co_await clock_.sleep(wait);
    --open;
    // A silent node answers 77, a value used nowhere else, so a late answer that was wrongly
    // accepted would show up. Otherwise the scripted value counts, or 42.
    co_return Delay{proxyName, testUrl, silent ? 77 : values.contains(proxyName) ? values[proxyName] : 42};
  }

  std::vector<Call> calls;
  std::vector<std::string> changeReplies;
  std::map<std::string, std::chrono::milliseconds> waits;
  std::map<std::string, std::int64_t> values;
  std::set<std::string> silent;
  std::set<std::string> throwing;
  int open = 0;
  int maxOpen = 0;

  std::vector<Call> of(const std::string& method) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.method == method) out.push_back(c);
    return out;
  }

 private:
  VirtualClock& clock_;
};

Proxy node(std::string name, std::string type = "Shadowsocks") { return Proxy{std::move(name), std::move(type), {}}; }

Group group(std::string name, std::vector<Proxy> members, GroupType type = GroupType::Selector,
            std::optional<std::string> now = std::nullopt, std::optional<std::string> testUrl = std::nullopt) {
  Group g;
  g.name = std::move(name);
  g.type = type;
  g.all = List<Proxy>(std::move(members));
  g.hidden = false;
  g.now = std::move(now);
  g.testUrl = std::move(testUrl);
  return g;
}

// Held by shared pointer, because the capturing coroutine may still be suspended when the test
// looks at it or has already let go of it.
struct Outcome {
  std::string error;
  bool done = false;
};

// Runs a task to its end and turns an exception into text the test can compare. Callers drop the
// returned task: a QCoro coroutine starts at once and continues after its Task object is gone.
// Both parameters are taken by value so that they live in the coroutine frame; a reference could
// dangle after the first suspension.
QCoro::Task<void> capture(QCoro::Task<void> task, std::shared_ptr<Outcome> out) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  out->done = true;
}

// Wires NodeActions to a scripted core, a canned listing and one shared virtual clock. Debounce
// timers, reply limits and scripted waits therefore all move only when a test advances that clock,
// and tests can check a result to the millisecond.
class NodeActionsTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // The clock and the listing core go in before startup(), so whatever runs during startup
    // already finds them.
    setAppClock(&clock);
    setStateCoreApi(&listing);
    AppLogger::instance().setConsole([this](const QString& line) { lines.push_back(line.toStdString()); });
    startup();
    debouncer = std::make_unique<KeyedDebouncer>(clock);
    actions = std::make_unique<NodeActions>(*container_, *debouncer, core, clock,
                                            [this](const QString& t) { notices.push_back(t.toStdString()); });
  }
  // Lets all waits run out before anything is destroyed, because a suspended coroutine could
  // otherwise resume into actions that are gone. Then actions go before the debouncer and the
  // container they were given, and the global hooks are cleared last, as they point into this
  // fixture.
  void TearDown() override {
    // Every scripted wait and timer ends, also those a fired timer starts (the group refresh's retries).
    for (int round = 0; round < 6; ++round) {
      clock.advance(1h);
      QCoro::waitFor(db().run<int>([](database::Session&) -> database::DbResult<int> { return 0; }));
      // A group build runs on the pool: its coroutine resumes only once the worker is done, which a loaded machine
      // may delay past the events drained here.
      QThreadPool::globalInstance()->waitForDone(5000);
      testing::drainEvents();
    }
    QThreadPool::globalInstance()->waitForDone(5000);
    testing::drainEvents();
    actions.reset();
    debouncer.reset();
    StateTest::TearDown();
    AppLogger::instance().setConsole([](const QString&) {});
    setStateCoreApi(nullptr);
    setAppClock(nullptr);
  }
  ProviderContainer& c() { return *container_; }
  void groups(std::vector<Group> g) { c().notifier(groupsProvider)->setState(List<Group>(std::move(g))); }
  // Stores profile 1 with the given selection first and makes it current afterwards, so the
  // current id never refers to a profile that is not there yet.
  void currentProfile(std::optional<std::string> currentGroup, models::Map<std::string, std::string> selected = {}) {
    models::Profile p;
    p.id = 1;
    p.label = "P";
    p.currentGroupName = std::move(currentGroup);
    p.selectedMap = std::move(selected);
    c().notifier(profilesProvider)->putProfile(p);
    c().notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(1));
  }
  void chain(bool enabled, std::int64_t port) {
    auto n = c().notifier(networkSettingProvider);
    models::ChainProxyProps props;
    props.enabled = enabled;
    props.server = "127.0.0.1";
    props.port = port;
    n->setState(n->state().copyWith(&models::NetworkProps::chainProxy, props));
  }
  // The selected map as stored in the database.
  std::optional<models::Map<std::string, std::string>> storedSelection() {
    // A failed read and an empty table both give nullopt, which equals no wanted map, so a caller
    // that polls simply tries again.
    auto rows = QCoro::waitFor(db().profilesDao().selectProfilesOrdered().get());
    if (!rows || rows->empty()) return std::nullopt;
    return rows->front().selectedMap;
  }
  // Polls because the write reaches the database asynchronously. The virtual clock stands still
  // meanwhile, so a pending debounce keeps its remaining time.
  bool storedEventually(const models::Map<std::string, std::string>& want) {
    return testing::waitUntil([&] { return storedSelection() == want; }, 5s);
  }
  // Looks up the delay of a node under a test URL. 0 means a test is running, a positive number is
  // a measured delay and -1 means no answer in time. nullopt covers three cases alike: unknown
  // URL, unknown node, or an entry without a value.
  std::optional<std::int64_t> plainDelay(const std::string& url, const std::string& name) {
    const auto map = c().read(delayDataSourceProvider);
    const auto* inner = map.find(url);
    const auto* v = inner ? inner->find(name) : nullptr;
    return v ? *v : std::nullopt;
  }
  std::int64_t sortNum() { return c().read(sortNumProvider); }
  // Starts the test and returns without waiting. Everything up to the first suspension has run by
  // then, so the running marks and the first core calls can be checked straight away.
  std::shared_ptr<Outcome> groupTest(std::optional<std::string> name = std::nullopt) {
    auto out = std::make_shared<Outcome>();
    capture(actions->testDefaultGroupDelays(std::move(name)), out);
    return out;
  }

  // Declared first because the members below keep references to it: members are destroyed in
  // reverse order, so the clock outlives them.
  VirtualClock clock;
  testing::FakeCore listing{clock};
  ScriptedCore core{clock};
  std::unique_ptr<KeyedDebouncer> debouncer;
  std::unique_ptr<NodeActions> actions;
  std::vector<std::string> notices;
  std::vector<std::string> lines;
  const std::string url = std::string(models::kDefaultTestUrl);
};

// The second pick restarts the 600 ms wait: picks at 0 and 300 ms give one change at 900 ms, with
// B only. The group refresh is debounced in turn and asks for the listing another 600 ms later, at
// 1500 ms.
TEST_F(NodeActionsTest, LastPickOfAGroupReachesTheCore600MsLater) {
  listing.listings.push_back({testing::makeListing(1, 2)});
  groups({group("X", {node("A"), node("B")})});
  currentProfile("X");
  const auto ipChecks = c().read(checkIpNumProvider);
  actions->selectProxyNode("X", GroupType::Selector, "A");
  clock.advance(300ms);
  actions->selectProxyNode("X", GroupType::Selector, "B");
  EXPECT_EQ(c().read(proxyNameProvider("X")), std::optional<std::string>("B"));  // stored at once
  EXPECT_TRUE(storedEventually({{"X", "B"}}));
  clock.advance(599ms);
  EXPECT_TRUE(core.calls.empty());
  clock.advance(1ms);
  EXPECT_EQ(core.calls, (std::vector<Call>{{"changeProxy", "X", "B", 900ms},
                                           {"closeConnections", "", "", 900ms},
                                           {"resetConnections", "", "", 900ms}}));
  // Two picks, but one change that reached the core, so the IP check is requested once.
  EXPECT_EQ(c().read(checkIpNumProvider), ipChecks + 1);
  EXPECT_TRUE(listing.calledAt.empty());
  clock.advance(600ms);
  EXPECT_EQ(listing.calledAt, (std::vector<std::chrono::milliseconds>{1500ms}));
  // The groups are built on a worker thread, so advancing the virtual clock is not enough and the
  // result has to be polled for.
  EXPECT_TRUE(testing::waitUntil([&] { return c().read(groupsProvider).size() == 1; }));
  EXPECT_TRUE(notices.empty());
}

// The wait is kept per group. With one wait for all groups, the pick in Y at 100 ms would cancel
// the one in X, and A would never be sent.
TEST_F(NodeActionsTest, PicksInTwoGroupsBothReachTheCore) {
  groups({group("X", {node("A")}), group("Y", {node("B")})});
  currentProfile("X");
  actions->selectProxyNode("X", GroupType::Selector, "A");
  clock.advance(100ms);
  actions->selectProxyNode("Y", GroupType::Fallback, "B");
  EXPECT_TRUE(storedEventually({{"X", "A"}, {"Y", "B"}}));
  clock.advance(700ms);
  EXPECT_EQ(core.of("changeProxy"), (std::vector<Call>{{"changeProxy", "X", "A", 600ms},
                                                       {"changeProxy", "Y", "B", 700ms}}));
}

TEST_F(NodeActionsTest, FixedNodeOfAnAutomaticGroupIsReleased) {
  groups({group("U", {node("A"), node("B")}, GroupType::URLTest, "B"), group("S", {node("A")})});
  currentProfile("S", {{"U", "A"}, {"S", "A"}});
  // A is already the stored node of this URLTest group, so picking it again releases it: an empty
  // name is stored and sent to the core.
  actions->selectProxyNode("U", GroupType::URLTest, "A");
  actions->selectProxyNode("S", GroupType::Selector, "A");  // a Selector keeps its node
  EXPECT_TRUE(storedEventually({{"U", ""}, {"S", "A"}}));
  clock.advance(600ms);
  EXPECT_EQ(core.of("changeProxy"),
            (std::vector<Call>{{"changeProxy", "U", "", 600ms}, {"changeProxy", "S", "A", 600ms}}));
}

TEST_F(NodeActionsTest, UnselectableGroupsOnlyShowTheNotice) {
  groups({group("L", {node("A")}, GroupType::LoadBalance), group("R", {node("A")}, GroupType::Relay)});
  currentProfile("L");
  // Neither type may store or send anything; the two picks leave just two equal notices.
  actions->selectProxyNode("L", GroupType::LoadBalance, "A");
  actions->selectProxyNode("R", GroupType::Relay, "A");
  clock.advance(2s);
  EXPECT_EQ(notices, (std::vector<std::string>(2, "The current proxy group cannot be selected.")));
  EXPECT_TRUE(core.calls.empty());
  EXPECT_EQ(c().read(currentProfileProvider)->selectedMap, (models::Map<std::string, std::string>{}));
}

// One pick in the current group "X" (or in "Y"), and what reaches the core 600 ms later.
TEST_F(NodeActionsTest, WhatAPickSendsDependsOnChainSettingAndReplies) {
  // One row of the table. The times in `want` are placeholders, replaced below by the real due
  // time, since the clock runs on from case to case.
  struct Case {
    const char* name;
    bool chainOn;
    std::int64_t chainPort;
    bool closeConnections;
    std::string pickGroup;
    std::vector<std::string> replies;
    std::vector<Call> want;
    bool ipCheck;
    std::vector<std::string> wantNotices;
  };
  // With the chain active, a pick in the current group takes two changes: the node goes into the
  // hop group, then the group itself is pointed at the exit group. A pick in another group, or a
  // chain with port 0, takes the plain single change.
  const std::string hop(models::kNodeHopGroup), exit(models::kUserExitGroup);
  const std::vector<Case> cases{
      {"chain on the current group", true, 1080, true, "X", {},
       {{"changeProxy", hop, "A", 0ms}, {"changeProxy", "X", exit, 0ms}, {"closeConnections", "", "", 0ms},
        {"resetConnections", "", "", 0ms}},
       true, {}},
      {"chain, another group", true, 1080, true, "Y", {},
       {{"changeProxy", "Y", "A", 0ms}, {"closeConnections", "", "", 0ms}, {"resetConnections", "", "", 0ms}},
       true, {}},
      {"chain port 0", true, 0, true, "X", {},
       {{"changeProxy", "X", "A", 0ms}, {"closeConnections", "", "", 0ms}, {"resetConnections", "", "", 0ms}},
       true, {}},
      {"closeConnections off", false, 0, false, "X", {},
       {{"changeProxy", "X", "A", 0ms}, {"resetConnections", "", "", 0ms}}, true, {}},
      {"first change fails", true, 1080, true, "X", {"no such group"}, {{"changeProxy", hop, "A", 0ms}}, false,
       {"no such group"}},
      {"second change fails", true, 1080, true, "X", {"", "exit refused"},
       {{"changeProxy", hop, "A", 0ms}, {"changeProxy", "X", exit, 0ms}}, false, {"exit refused"}},
  };
  groups({group("X", {node("A")}), group("Y", {node("A")})});
  currentProfile("X");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one fixture, so calls, notices and leftover replies of the previous case
    // must go before the next pick.
    core.calls.clear();
    notices.clear();
    core.changeReplies = k.replies;
    chain(k.chainOn, k.chainPort);
    auto s = c().notifier(appSettingProvider);
    s->setState(s->state().copyWith(&models::AppSettingProps::closeConnections, k.closeConnections));
    const auto ipChecks = c().read(checkIpNumProvider);
    actions->selectProxyNode(k.pickGroup, GroupType::Selector, "A");
    const auto start = clock.elapsed();
    clock.advance(600ms);
    auto want = k.want;
    for (auto& w : want) w.at = start + 600ms;
    EXPECT_EQ(core.calls, want);
    EXPECT_EQ(c().read(checkIpNumProvider), ipChecks + (k.ipCheck ? 1 : 0));
    EXPECT_EQ(notices, k.wantNotices);
    // A failed change leaves the pick stored and schedules no refresh.
    EXPECT_EQ(debouncer->isPending(models::FunctionTag::updateGroups), k.ipCheck);
    EXPECT_EQ(c().read(proxyNameProvider(k.pickGroup)), std::optional<std::string>("A"));
    // The refresh falls due 600 ms after a successful change, which is the very moment the next
    // case's pick is sent. Left pending, it would fire inside that case.
    debouncer->cancel(models::FunctionTag::updateGroups);
  }
}

TEST_F(NodeActionsTest, FortyNodesKeepSixteenTestsOpen) {
  std::vector<Proxy> members;
  for (int i = 0; i < 40; ++i) {
    const std::string n = "n" + std::to_string(i);
    members.push_back(node(n));
    // Waits from 100 to 607 ms make the nodes finish one by one, so a slot that frees up has to be
    // refilled singly, not in whole rounds.
    core.waits[n] = std::chrono::milliseconds(100 + 13 * i);
    core.values[n] = 10 + i;
  }
  groups({group("G", members)});
  currentProfile("G");
  const auto before = sortNum();
  auto out = groupTest();
  // The clock has not moved yet: the first sixteen tests start within the call itself.
  EXPECT_EQ(core.open, 16);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(plainDelay(url, "n" + std::to_string(i)), 0);  // all marked running
  int finished = 0;
  while (!out->done) {
    clock.advance(1ms);
    finished = 0;
    for (int i = 0; i < 40; ++i) finished += plainDelay(url, "n" + std::to_string(i)).value_or(0) > 0;
    // Checked at every millisecond. The slots stay full while enough nodes remain and then drain:
    // 24 finished still leaves 16 open, 25 leaves 15.
    ASSERT_EQ(core.open, std::min(16, 40 - finished)) << "at " << clock.elapsed().count();
  }
  EXPECT_EQ(out->error, "");
  EXPECT_EQ(core.maxOpen, 16);
  EXPECT_EQ(core.of("asyncTestDelay").size(), 40u);
  EXPECT_EQ(plainDelay(url, "n39"), 49);
  // The sort number moves once for the whole group, not once per node, so the list is reordered a
  // single time.
  EXPECT_EQ(sortNum(), before + 1);
}

// Results arriving at the same instant are merged once, every one kept; a single test started in the turn of a
// group result still shows its node running.
TEST_F(NodeActionsTest, ResultsOfOneTurnAreMergedOnceAndAllKept) {
  std::vector<Proxy> members;
  for (int i = 0; i < 100; ++i) {
    const std::string n = "n" + std::to_string(i);
    members.push_back(node(n));
    core.values[n] = 1000 + i;
  }
  groups({group("G", members)});
  currentProfile("G");
  int writes = 0;
  auto counting = c().listen<DelayMap>(delayDataSourceProvider, [&](const DelayMap&, const DelayMap&) { ++writes; });
  auto out = groupTest();
  // Started after the first round's tests, so at 100 ms it runs between their results and the turn's merge.
  std::optional<std::int64_t> n0WhileRetested;
  // Timers due at the same instant fire in the order they were started, which is why this one has
  // to be started after groupTest().
  clock.startTimer(100ms, [&] { capture(actions->testProxyDelay("n0", std::nullopt), std::make_shared<Outcome>()); });
  // The single test runs from 100 to 200 ms, so at 150 ms n0 must read 0. A merge that wrote the
  // group's older result over the new mark would show 1000 here.
  clock.startTimer(150ms, [&] { n0WhileRetested = plainDelay(url, "n0"); });
  clock.advance(100ms);
  // Starts at 1 because n0 is being tested again at this moment.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(plainDelay(url, "n" + std::to_string(i)), 1000 + i);
  EXPECT_EQ(plainDelay(url, "n16"), 0);
  // 100 nodes in rounds of 16 make seven rounds, six full ones and one of four, so the test ends
  // at 700 ms. The clock stands at 800 ms after this.
  clock.advance(700ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->error, "");
  EXPECT_EQ(n0WhileRetested, 0);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(plainDelay(url, "n" + std::to_string(i)), 1000 + i) << i;
  // The marks, one merge per round of 16 (7 rounds), the single test's mark and its result: not one per result.
  EXPECT_LE(writes, 1 + 7 + 2);
}

TEST_F(NodeActionsTest, NodeBehindTwoNestedGroupsIsTestedOnce) {
  // All three members lead to A: N1 through the profile's stored selection, N2 through its own
  // current node, and A directly. Duplicates have to be removed after the groups are resolved, not
  // before.
  groups({group("G", {node("N1", "Selector"), node("N2", "URLTest"), node("A")}),
          group("N1", {node("A"), node("B")}), group("N2", {node("A")}, GroupType::URLTest, "A")});
  currentProfile("G", {{"N1", "A"}});
  auto out = groupTest();
  clock.advance(200ms);
  ASSERT_TRUE(out->done);
  const auto tests = core.of("asyncTestDelay");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].proxy, "A");
  EXPECT_EQ(plainDelay(url, "A"), 42);
}

TEST_F(NodeActionsTest, SilentCoreGivesMinusOneAfterSixSeconds) {
  // The group has a test URL of its own, so its delays are filed under that URL and not under the
  // default one.
  groups({group("G", {node("quiet"), node("fast")}, GroupType::Selector, std::nullopt, "http://127.0.0.1:9/t")});
  currentProfile("G");
  core.silent = {"quiet"};
  auto out = groupTest();
  clock.advance(5999ms);
  EXPECT_EQ(plainDelay("http://127.0.0.1:9/t", "quiet"), 0);
  // The fast node's result is shown while the group test still waits for the quiet one.
  EXPECT_EQ(plainDelay("http://127.0.0.1:9/t", "fast"), 42);
  clock.advance(1ms);
  EXPECT_TRUE(out->done);
  EXPECT_EQ(plainDelay("http://127.0.0.1:9/t", "quiet"), -1);
  // The clock passes 10 s, when the scripted core finally answers 77. The -1 already written has
  // to stay.
  clock.advance(10s);  // the late answer changes nothing
  EXPECT_EQ(plainDelay("http://127.0.0.1:9/t", "quiet"), -1);
}

// A is both the stored pick of the current group and the node the chain goes through. Its delay is
// measured with the chain and kept in the chain map alone, while B is tested plainly and lands in
// the plain map.
TEST_F(NodeActionsTest, ChainNodeIsTestedThroughTheChain) {
  groups({group("X", {node("A"), node("B")})});
  currentProfile("X", {{"X", "A"}});
  chain(true, 1080);
  ASSERT_EQ(c().read(activeChainProxyNodeProvider), std::optional<std::string>("A"));
  auto out = groupTest();
  clock.advance(100ms);
  ASSERT_TRUE(out->done);
  const auto tests = core.of("asyncTestDelay");
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_TRUE(tests[0].chain);  // A
  EXPECT_FALSE(tests[1].chain);
  EXPECT_EQ(c().read(chainDelayDataSourceProvider), (DelayMap{{url, {{"A", 42}}}}));
  EXPECT_EQ(plainDelay(url, "A"), std::nullopt);
  EXPECT_EQ(plainDelay(url, "B"), 42);

  // A chain change while A's test runs drops its result.
  core.values["A"] = 7;
  auto again = groupTest();
  // The port changes after A's test has started, so the result belongs to a chain that no longer
  // exists.
  chain(true, 1081);
  clock.advance(100ms);
  ASSERT_TRUE(again->done);
  // The new chain set-up starts with no chain delays, and the old test's 7 lands nowhere.
  EXPECT_TRUE(c().read(chainDelayDataSourceProvider).isEmpty());
  EXPECT_EQ(plainDelay(url, "A"), std::nullopt);
}

TEST_F(NodeActionsTest, ThrowingTestLeavesNothingRunning) {
  groups({group("G", {node("a"), node("bad"), node("new-bad"), node("c")})});
  currentProfile("G");
  // Gives "bad" an earlier result. After the failure it must return to 120, whereas "new-bad",
  // which had none, must lose its entry altogether; a leftover 0 would show it as running forever.
  container_->notifier(proxiesActionProvider)->applyDelayResult(Delay{"bad", url, 120});
  core.throwing = {"bad", "new-bad"};
  const auto before = sortNum();
  auto out = groupTest();
  clock.advance(100ms);
  ASSERT_TRUE(out->done);
  // The error reaches the caller, yet the other nodes are still tested and keep their results.
  EXPECT_NE(out->error.find("broke"), std::string::npos);
  EXPECT_EQ(plainDelay(url, "a"), 42);
  EXPECT_EQ(plainDelay(url, "c"), 42);
  EXPECT_EQ(plainDelay(url, "bad"), 120);
  const auto* inner = c().read(delayDataSourceProvider).find(url);
  ASSERT_NE(inner, nullptr);
  EXPECT_FALSE(inner->contains("new-bad"));
  // A group test that ends in an error does not trigger a new sort.
  EXPECT_EQ(sortNum(), before);
}

// With no groups, or with an unknown name, the test ends at once and calls nothing. A given name
// takes precedence over the current group, so only b of H is tested.
TEST_F(NodeActionsTest, GroupTestOfTheNamedGroupOrNone) {
  auto none = groupTest();
  EXPECT_TRUE(none->done);
  groups({group("G", {node("a")}), group("H", {node("b")})});
  currentProfile("G");
  auto named = groupTest(std::string("H"));
  clock.advance(100ms);
  ASSERT_TRUE(named->done);
  const auto tests = core.of("asyncTestDelay");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].proxy, "b");
  auto unknown = groupTest(std::string("nope"));
  EXPECT_TRUE(unknown->done);
  EXPECT_EQ(core.of("asyncTestDelay").size(), 1u);
}

TEST_F(NodeActionsTest, SingleNodeTestFollowsNestedGroups) {
  groups({group("G", {node("N1", "Selector")}), group("N1", {node("A")}, GroupType::Selector, "A", "http://t/")});
  currentProfile("G");
  auto out = std::make_shared<Outcome>();
  // The name given is a group, so it is followed to its current node A. Both the running mark and
  // the result go to A, under the test URL of the nested group.
  capture(actions->testProxyDelay("N1", std::nullopt), out);
  EXPECT_EQ(plainDelay("http://t/", "A"), 0);
  clock.advance(100ms);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(plainDelay("http://t/", "A"), 42);
}

}  // namespace
}  // namespace tarvolen::state::node_actions_test
