/*
 * Drives the proxies action against a scripted core and a clock that moves only when a test
 * advances it. Group fetches are started without being awaited; each leaves its result in a shared
 * Outcome, which the test inspects after moving the clock. The delay tests follow results, whether
 * measured through the queue or pushed from outside, into the delay maps and check which ones are
 * dropped as outdated. Clock, core and log console are installed for the whole process, so the
 * fixture sets them before the container is built and removes them after it is gone.
 */
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/logger/app_logger.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/core_access.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/providers/fake_core.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;
using models::Delay;
using models::DelayMap;
using models::Group;
using models::List;
using testing::FakeCore;
using testing::Listing;
using testing::makeListing;
using testing::waitUntil;

// Result of a task that nobody awaits. An exception leaves value empty and puts its text in error.
// When T is itself an optional, the outer one says that the task returned and the inner one
// whether it had a result to give.
template <class T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool done = false;
};

// QCoro tasks start running when called and go on after the returned Task is dropped, so callers
// can ignore it. The shared pointer is taken by value to keep the Outcome alive in the coroutine
// until the task ends, even if the test has already returned.
template <class T>
QCoro::Task<void> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
  try {
    out->value = co_await std::move(task);
  } catch (const std::exception& e) {
    out->error = e.what();
  }
  // Set last and on both paths, so a test that sees done can read value and error.
  out->done = true;
}

class ProxiesActionsTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    setAppClock(&clock);
    setStateCoreApi(&core);
    AppLogger::instance().setConsole([this](const QString& line) { lines.push_back(line.toStdString()); });
    startup();
  }
  void TearDown() override {
    // The base class waits for pending writes and destroys the container, and that work may still
    // use the clock, the core or the log. Only afterwards are they taken away.
    StateTest::TearDown();
    AppLogger::instance().setConsole([](const QString&) {});
    setStateCoreApi(nullptr);
    setAppClock(nullptr);
  }
  ProxiesActionNotifier& actions() { return *container_->notifier(proxiesActionProvider); }
  // Returns as soon as the fetch first suspends. Wait for done before reading the outcome.
  std::shared_ptr<Outcome<List<Group>>> update(bool requireNodes = false) {
    auto out = std::make_shared<Outcome<List<Group>>>();
    capture(actions().updateGroups(requireNodes), out);
    return out;
  }
  List<Group> groups() { return container_->read(groupsProvider); }
  bool logged(const std::string& part) {
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // Must stay declared before core, which is constructed from it; members are initialised in order
  // of declaration.
  VirtualClock clock;
  FakeCore core{clock};
  std::vector<std::string> lines;
};

TEST_F(ProxiesActionsTest, EmptyListingIsFetchedThreeTimes) {
  auto out = update();
  for (int call = 1; call <= 3; ++call) {
    // After the first and second calls, it also waits until the retry timer is registered.
    // Advancing the clock earlier would pass no timer, and the retry would then come later than
    // expected. The third call sets no timer because no retry follows.
    ASSERT_TRUE(waitUntil([&] { return core.calledAt.size() == static_cast<std::size_t>(call) &&
                                       (call == 3 || clock.pendingTimers() == 1); }));
    if (call < 3) {
      // One millisecond short of the 200 ms pause must not trigger a fetch; the next one does. The
      // calls therefore fall at 0, 200 and 400 ms.
      clock.advance(199ms);
      EXPECT_EQ(core.calledAt.size(), static_cast<std::size_t>(call));
      clock.advance(1ms);
    }
  }
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  EXPECT_EQ(core.calledAt, (std::vector<std::chrono::milliseconds>{0ms, 200ms, 400ms}));
  // Without requireNodes, a listing that stays empty is a normal result, not an error.
  EXPECT_EQ(out->error, "");
  ASSERT_TRUE(out->value);
  EXPECT_TRUE(out->value->isEmpty());
  EXPECT_TRUE(groups().isEmpty());
  EXPECT_TRUE(logged("updateGroups"));
  EXPECT_FALSE(logged("updateGroups error"));
}

TEST_F(ProxiesActionsTest, RequiredNodesMissing) {
  // Starts with one group in place, so the empty list checked below proves that the failure
  // cleared it.
  container_->notifier(groupsProvider)->setState(List<Group>{Group{}});
  core.listings = {Listing{makeListing(2, 0)}};
  auto out = update(true);
  ASSERT_TRUE(waitUntil([&] { return out->done; }));
  // Two groups without members are not an empty listing, so there is no retry.
  EXPECT_EQ(core.calledAt.size(), 1u);
  EXPECT_EQ(out->error, "Core returned no proxy nodes");
  EXPECT_TRUE(groups().isEmpty());
  EXPECT_TRUE(logged("updateGroups error: Core returned no proxy nodes\n"));

  // A listing with nodes is published and returned.
  core.listings = {Listing{makeListing(2, 3)}};
  auto ok = update(true);
  ASSERT_TRUE(waitUntil([&] { return ok->done; }));
  ASSERT_TRUE(ok->value);
  EXPECT_EQ(ok->value->size(), 2u);
  EXPECT_EQ(groups(), *ok->value);
  // Two groups with three members each.
  EXPECT_EQ(models::totalMemberCount(groups()), 6);
}

TEST_F(ProxiesActionsTest, OlderOverlappingCallPublishesNothing) {
  // Listings are handed out in call order: the older call gets one group after 300 ms, the newer
  // one two groups after 100 ms. The newer call thus finishes first, and the group count shows
  // whose list was published.
  core.listings = {Listing{makeListing(1, 1), 300ms}, Listing{makeListing(2, 1), 100ms}};
  auto older = update();
  auto newer = update();
  ASSERT_TRUE(waitUntil([&] { return core.calledAt.size() == 2; }));
  clock.advance(100ms);
  ASSERT_TRUE(waitUntil([&] { return newer->done; }));
  EXPECT_EQ(groups().size(), 2u);
  clock.advance(200ms);
  ASSERT_TRUE(waitUntil([&] { return older->done; }));
  ASSERT_TRUE(older->value);
  EXPECT_EQ(older->value->size(), 1u);  // it still returns its own list
  EXPECT_EQ(groups().size(), 2u);
}

TEST_F(ProxiesActionsTest, OlderFailingCallKeepsNewerGroups) {
  // The name is a number where text is needed, so the fetch succeeds but turning the listing into
  // groups fails.
  models::ProxiesData broken;
  broken.proxies = models::Map<std::string, models::json::value>{
      {"g", models::json::object{{"name", 5}, {"type", "Selector"}}}};
  broken.all = List<std::string>{"g"};
  core.listings = {Listing{broken, 300ms}, Listing{makeListing(1, 2), 0ms}};
  auto older = update();
  auto newer = update();
  ASSERT_TRUE(waitUntil([&] { return newer->done; }));
  EXPECT_EQ(groups().size(), 1u);
  clock.advance(300ms);
  ASSERT_TRUE(waitUntil([&] { return older->done; }));
  EXPECT_TRUE(logged("updateGroups error: "));
  // A failure normally clears the groups, as in RequiredNodesMissing, but not when a newer call
  // has already published its own.
  EXPECT_EQ(groups().size(), 1u);
}

TEST(MergeDelayResults, KeepsIdentityWhenNothingChanges) {
  const DelayMap map{{"u", {{"a", 10}, {"b", std::nullopt}}}, {"v", {{"a", 5}}}};
  // The third result has no value and "c" has no entry, which counts as no change, so no empty
  // entry is added.
  const auto same = mergeDelayResults(map, {Delay{"a", "u", 10}, Delay{"b", "u", std::nullopt},
                                            Delay{"c", "u", std::nullopt}});
  EXPECT_TRUE(same.sharesStorage(map));

  // Covers three kinds of change: "a" is overwritten, "c" is added to an existing inner map, and
  // "x" creates the inner map "w". The -1 is stored like any other value.
  const auto merged = mergeDelayResults(map, {Delay{"a", "u", 20}, Delay{"c", "u", 30}, Delay{"x", "w", -1}});
  EXPECT_FALSE(merged.sharesStorage(map));
  EXPECT_EQ(merged, (DelayMap{{"u", {{"a", 20}, {"b", std::nullopt}, {"c", 30}}}, {"v", {{"a", 5}}}, {"w", {{"x", -1}}}}));
  EXPECT_TRUE(merged.find("v")->sharesStorage(*map.find("v")));  // untouched inner maps are not copied
  EXPECT_EQ(map, (DelayMap{{"u", {{"a", 10}, {"b", std::nullopt}}}, {"v", {{"a", 5}}}}));  // input untouched
}

TEST_F(ProxiesActionsTest, EqualResultAnnouncesNothing) {
  int changes = 0;
  auto sub = container_->listen<DelayMap>(delayDataSourceProvider, [&](const auto&, const auto&) { ++changes; });
  actions().applyDelayResults({Delay{"a", "u", 10}, Delay{"b", "u", 20}});
  // Two results passed in one call make one announcement, not two.
  EXPECT_EQ(changes, 1);
  const auto before = container_->read(delayDataSourceProvider);
  actions().applyDelayResult(Delay{"a", "u", 10});
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(container_->read(delayDataSourceProvider).sharesStorage(before));
}

TEST_F(ProxiesActionsTest, PushedResultsAroundOwnTests) {
  auto& queue = actions().delayTestQueue();
  auto stored = std::make_shared<std::vector<Delay>>();
  // Starts a test of the given name through the queue and returns at once. The inner lambda copies
  // its values because it can still be running after this function's parameters are gone. With a
  // wait of zero it never suspends.
  auto own = [&](std::string name, std::chrono::milliseconds wait, std::int64_t value) {
    auto out = std::make_shared<Outcome<std::optional<Delay>>>();
    capture(queue.run({name, "u"},
                      [this, name, wait, value]() -> QCoro::Task<Delay> {
                        if (wait.count() > 0) co_await clock.sleep(wait);
                        co_return Delay{name, "u", value};
                      },
                      [this](const Delay& d) { actions().applyDelayResult(d); }),
            out);
    return out;
  };
  // A missing entry and an entry without a value both come back as nullopt.
  auto delayOf = [&](const std::string& name) -> std::optional<std::int64_t> {
    const auto map = container_->read(delayDataSourceProvider);
    const auto* inner = map.find("u");
    const auto* v = inner ? inner->find(name) : nullptr;
    return v ? *v : std::nullopt;
  };

  // While the test runs, a pushed result is ignored.
  auto running = own("a", 1000ms, 111);
  actions().queueDelayResult(Delay{"a", "u", 999});
  EXPECT_EQ(delayOf("a"), std::nullopt);
  clock.advance(1000ms);
  ASSERT_TRUE(running->done);
  EXPECT_EQ(delayOf("a"), 111);

  // 300 ms after the test it is still ignored, at 600 ms it is applied.
  clock.advance(300ms);
  actions().queueDelayResult(Delay{"a", "u", 222});
  EXPECT_EQ(delayOf("a"), 111);
  // The two probes only bound the quiet period: it lasts longer than 300 ms and is over by 600 ms.
  clock.advance(300ms);
  actions().queueDelayResult(Delay{"a", "u", 333});
  EXPECT_EQ(delayOf("a"), 333);
  actions().queueDelayResult(Delay{"b", "u", 5});  // a key never tested
  EXPECT_EQ(delayOf("b"), 5);

  // A newer test of the same key wins; the older one's result is dropped.
  auto first = own("c", 500ms, 1);
  auto second = own("c", 100ms, 2);
  // The second test ends after 100 ms and the first after 500 ms, so the outdated result arrives
  // last and would overwrite the 2 if it were applied.
  clock.advance(500ms);
  ASSERT_TRUE(first->done && second->done);
  EXPECT_EQ(delayOf("c"), 2);
  EXPECT_EQ(*second->value, std::optional<Delay>(Delay{"c", "u", 2}));
  EXPECT_EQ(*first->value, std::nullopt);

  // A change of the current profile resets the queue: the running test's result is dropped.
  auto reset = own("d", 100ms, 7);
  container_->notifier(currentProfileIdProvider)->setState(std::optional<std::int64_t>(9));
  clock.advance(100ms);
  // A dropped test still completes, so whoever awaits it is not left hanging.
  ASSERT_TRUE(reset->done);
  EXPECT_EQ(delayOf("d"), std::nullopt);
  // So does the core's initialisation.
  auto reset2 = own("d", 100ms, 8);
  container_->notifier(initProvider)->setState(true);
  clock.advance(100ms);
  EXPECT_EQ(delayOf("d"), std::nullopt);

  // After close nothing runs or is stored.
  queue.close();
  actions().queueDelayResult(Delay{"e", "u", 1});
  EXPECT_EQ(delayOf("e"), std::nullopt);
  auto closed = own("e", 0ms, 3);
  ASSERT_TRUE(closed->done);
  // The outer optional is set and the inner one empty: run() returned normally without a result.
  EXPECT_EQ(*closed->value, std::nullopt);
  EXPECT_EQ(delayOf("e"), std::nullopt);
}

TEST_F(ProxiesActionsTest, FailedTestFreesItsKey) {
  auto& queue = actions().delayTestQueue();
  auto out = std::make_shared<Outcome<std::optional<Delay>>>();
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the exception
  // would leave the call itself instead of travelling through the task.
  capture(queue.run({"a", "u"}, []() -> QCoro::Task<Delay> { throw std::runtime_error("core gone"); co_return Delay{}; },
                    [](const Delay&) { ADD_FAILURE(); }),
          out);
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->error, "core gone");
  EXPECT_FALSE(queue.isInFlight({"a", "u"}));
  // Applied although the clock has not moved: unlike a successful test, a failed one starts no
  // quiet period.
  actions().queueDelayResult(Delay{"a", "u", 4});
  EXPECT_EQ(container_->read(delayDataSourceProvider).find("u")->find("a")->value_or(0), 4);
}

TEST_F(ProxiesActionsTest, QueueClosesWithTheProxiesAction) {
  // Holds its own reference, so the queue can still be asked after the container is gone.
  auto queue = actions().delayTestQueue().shared_from_this();
  EXPECT_FALSE(queue->isClosed());
  container_.reset();
  EXPECT_TRUE(queue->isClosed());
}

TEST_F(ProxiesActionsTest, StaleChainSessionIsDropped) {
  const auto stale = container_->read(chainDelaySessionProvider);
  auto net = container_->notifier(networkSettingProvider);
  // Choosing another chain proxy starts a new session, which makes the one read above outdated.
  net->setState(net->state().copyWith(&models::NetworkProps::selectedChainProxyId, std::optional<std::string>("x")));
  const auto current = container_->read(chainDelaySessionProvider);
  ASSERT_NE(stale, current);
  actions().applyDelayResult(Delay{"n", "u", 50}, stale);
  EXPECT_TRUE(container_->read(chainDelayDataSourceProvider).isEmpty());
  // A result that carries a session goes to the chain map only; the ordinary delay map stays
  // empty.
  actions().applyDelayResult(Delay{"n", "u", 60}, current);
  EXPECT_EQ(container_->read(chainDelayDataSourceProvider), (DelayMap{{"u", {{"n", 60}}}}));
  EXPECT_TRUE(container_->read(delayDataSourceProvider).isEmpty());
}

TEST_F(ProxiesActionsTest, ReplaceExternalProvider) {
  auto providers = container_->notifier(providersProvider);
  models::ExternalProvider a, b;
  a.name = "a";
  a.count = 1;
  b.name = "b";
  providers->setState(List<models::ExternalProvider>{a, b});
  const auto before = providers->state();
  models::ExternalProvider unknown;
  unknown.name = "z";
  providers->replaceExternalProvider(unknown);
  providers->replaceExternalProvider(std::nullopt);
  // An unknown name and an absent provider both leave the list untouched, still sharing its
  // storage, rather than adding an entry.
  EXPECT_TRUE(providers->state().sharesStorage(before));
  a.count = 9;
  providers->replaceExternalProvider(a);
  // Matched by name, the new "a" with count 9 takes the old one's place, so the order stays the
  // same.
  EXPECT_EQ(providers->state(), (List<models::ExternalProvider>{a, b}));
}

}  // namespace
}  // namespace tarvolen::state
