/*
 * Runs health checks over direct proxies against a loopback server and reads the result from three
 * sides: requests the server counted, histories left on the proxies, and log lines. NewHealthCheck
 * gives an object that checks on demand through check() or on a timer through process(), which
 * runs until close(). Several tests depend on real time, so their sleeps are chosen to fall
 * between the moments that matter. TaskGroup, which bounds concurrent tasks, and the compatible
 * provider, which owns a health check, are tested at the end.
 */
#include "korvel/adapter/provider/health_check.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/adapter/provider/provider.h"
#include "korvel/adapter/provider/task_group.h"
#include "korvel/component/ca/ca.h"
#include "tests/korvel/adapter/provider/counting_server.h"
#include "tests/korvel/tunnel/fakes.h"

namespace korvel::provider {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::countingServer;

ProxyPtr direct(const std::string& name) {
  outbound::DirectOption o;
  o.Name = name;
  return adapter::NewProxy(outbound::NewDirectWithOption(o));
}

std::vector<ProxyPtr> directs(const std::vector<std::string>& names) {
  std::vector<ProxyPtr> out;
  for (auto& n : names) out.push_back(direct(n));
  return out;
}

// Asks only whether a history exists under the URL, not whether the test succeeded.
bool testedFor(const ProxyPtr& p, const std::string& url) { return p->ExtraDelayHistories().contains(url); }

class HealthCheckTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so any cost of the first call falls outside the timed
  // tests.
  static void SetUpTestSuite() { (void)ca::GetTLSConfig(ca::Option{}); }
  // The level is process-wide, so TearDown puts Info back for tests outside the fixture.
  void SetUp() override { log::SetLevel(log::LogLevel::Debug); }
  void TearDown() override { log::SetLevel(log::LogLevel::Info); }
};

TEST_F(HealthCheckTest, TenAtOnceAndRunsShareWithinASecond) {
  countingServer server(150ms);
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("p" + std::to_string(i));
  auto proxies = directs(names);
  auto hc = NewHealthCheck(proxies, server.url("/a"), 2000, 0, true, {});

  // Two callers at once share one run.
  auto first = std::async(std::launch::async, [&] { await(hc->check()); });
  // Twenty tests of 150 ms, at most ten at once, take at least 300 ms; after 20 ms the first run
  // is still going and the second caller joins it. Separate runs would give 40 requests.
  std::this_thread::sleep_for(20ms);
  await(hc->check());
  first.get();
  EXPECT_EQ(server.total(), 20);
  EXPECT_LE(server.peak(), 10);
  // The lower bound shows that tests overlap at all; reaching exactly ten would depend on
  // scheduling.
  EXPECT_GE(server.peak(), 2);
  for (auto& p : proxies) EXPECT_TRUE(p->AliveForTestUrl(server.url("/a"))) << p->Name();

  // Within a second of its end: answered at once from the finished run.
  await(hc->check());
  EXPECT_EQ(server.total(), 20);
  // Longer than the second during which a finished run is reused, so the next check sends 20 new
  // requests.
  std::this_thread::sleep_for(1100ms);
  await(hc->check());
  EXPECT_EQ(server.total(), 40);
}

TEST_F(HealthCheckTest, ExtraUrlsFollowTheirFilters) {
  countingServer server(0ms);
  auto proxies = directs({"HK1", "JP1", "US1"});
  auto own = server.url("/own"), all = server.url("/all"), some = server.url("/some"), bad = server.url("/bad");
  auto hc = NewHealthCheck(proxies, own, 2000, 0, true, {});
  hc->registerHealthCheckTask(all, {}, "", 0);
  // The first registration without a filter, then pieces: the URL tests only matching names.
  hc->registerHealthCheckTask(some, {utils::Range<uint16_t>(200, 299)}, "", 0);
  // Split at the backquotes, trimmed and with the blank last piece dropped, this leaves HK and JP.
  // A name has to match one of them, so HK1 and JP1 are tested and US1 is not: two hits.
  hc->registerHealthCheckTask(some, {}, " HK `JP` ", 0);
  // Both pieces compile alone; joined they name one group twice.
  hc->registerHealthCheckTask(bad, {}, "(?<n>HK)`(?<n>JP)", 0);
  hc->registerHealthCheckTask(own, {}, "", 0);
  hc->registerHealthCheckTask("  ", {}, "", 0);

  auto extra = hc->extra();
  // Six registrations leave three URLs: all, some and bad. The two for some are merged into one
  // entry.
  ASSERT_EQ(extra.size(), 3u) << "the own URL and a blank one are ignored";
  EXPECT_EQ(extra.at(some).filters, (std::set<std::string>{"HK", "JP"}));
  EXPECT_EQ(extra.at(some).expectedStatus.String(), "200-299") << "the first registration's ranges stay";

  // Must exist before the check runs, or the warning would not be caught.
  testing::logLines lines;
  await(hc->check());
  for (auto& p : proxies) {
    EXPECT_TRUE(testedFor(p, own)) << p->Name();
    EXPECT_TRUE(testedFor(p, all)) << p->Name();
    EXPECT_FALSE(testedFor(p, bad)) << p->Name();
  }
  EXPECT_TRUE(testedFor(proxies[0], some));
  EXPECT_TRUE(testedFor(proxies[1], some));
  EXPECT_FALSE(testedFor(proxies[2], some));
  EXPECT_EQ(server.hits("/some"), 2);
  // A filter that fails to compile skips its URL altogether instead of testing every proxy, and
  // the warning comes once, not once for each of the three proxies.
  EXPECT_EQ(server.hits("/bad"), 0);
  // Hosts are masked in log lines: find the warning by its pattern.
  int warned = 0;
  for (auto& l : lines.Starting("Health check of "))
    warned += l.find("skipped: its filter (?<n>HK)|(?<n>JP) does not compile") != std::string::npos;
  EXPECT_EQ(warned, 1);
}

TEST_F(HealthCheckTest, IntervalsTimeoutsAndAdoptedIntervals) {
  // A negative interval means no timer, a huge one is cut to the maximum, and a timeout of zero or
  // less becomes 5000 ms. Without a URL the interval and the expected status are both dropped.
  struct Case {
    std::string url;
    int64_t interval;
    int64_t timeout;
    std::chrono::seconds wantInterval;
    std::chrono::milliseconds wantTimeout;
  } cases[] = {
      {"http://x/", 300, 0, 300s, 5000ms},
      {"http://x/", -5, 100, 0s, 100ms},
      {"http://x/", INT64_MAX, -1, kMaxHealthCheckInterval, 5000ms},
      {"", 300, 0, 0s, 5000ms},
  };
  for (auto& c : cases) {
    // The timeout goes before the interval here, the reverse of their order in a row.
    auto hc = NewHealthCheck({}, c.url, c.timeout, c.interval, true, {utils::Range<uint16_t>(204, 204)});
    EXPECT_EQ(hc->interval(), c.wantInterval) << c.interval;
    EXPECT_EQ(hc->timeout(), c.wantTimeout) << c.timeout;
    EXPECT_EQ(hc->isAuto(), c.wantInterval.count() != 0);
    EXPECT_EQ(hc->expectedStatus().empty(), c.url.empty());
  }

  // No timed checks of its own: the first registering group's interval is adopted.
  auto hc = NewHealthCheck({}, "", 0, 0, true, {});
  hc->registerHealthCheckTask("http://a/", {}, "", 600);
  hc->registerHealthCheckTask("http://b/", {}, "", 60);
  // The second group's 60 is shorter but comes too late: once an interval is adopted it stays.
  EXPECT_EQ(hc->interval(), 600s);
  EXPECT_TRUE(hc->isAuto());
}

TEST_F(HealthCheckTest, TestsEndAtTheirTimeout) {
  countingServer server(3000ms);
  auto proxies = directs({"slow"});
  auto hc = NewHealthCheck(proxies, server.url("/slow"), 200, 0, true, {});
  auto started = std::chrono::steady_clock::now();
  await(hc->check());
  // The bound lies between the 200 ms timeout and the server's 3000 ms, so it allows for a slow
  // machine yet fails if the answer was waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
  EXPECT_FALSE(proxies[0]->AliveForTestUrl(server.url("/slow")));
}

TEST_F(HealthCheckTest, TimedChecksSkipWhileUnusedAndStopAtClose) {
  countingServer server(0ms);
  auto hc = NewHealthCheck(directs({"one"}), server.url("/t"), 1000, 1, true, {});
  testing::logLines lines;
  std::promise<void> ended;
  // The arguments are parameters, not captures: the lambda is a temporary that is gone while the
  // coroutine still runs, but parameters live in its frame.
  runtime::Spawn([](HealthCheckPtr hc, std::promise<void>& ended) -> net::Task<void> {
    co_await hc->process();
    ended.set_value();
  }(hc, ended));
  // With a period of 1 s the ticks fall near 1000 and 2000 ms. Looking at about 300, 1300 and 2300
  // ms keeps each reading well away from a tick.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server.total(), 1) << "a lazy check that was never used still runs once at start";
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(server.total(), 1);
  EXPECT_EQ(lines.Starting("Skip once health check because we are lazy").size(), 1u);

  // Marks the check as used, at about 1300 ms, so the tick near 2000 ms no longer skips.
  hc->touch();
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(server.total(), 2) << "used during the last period: the tick checks";

  hc->close();
  EXPECT_EQ(ended.get_future().wait_for(2s), std::future_status::ready);
}

TEST(TaskGroup, HoldsTheLimitAndJoinsAll) {
  std::atomic<int> now{0}, peak{0}, done{0};
  // Capturing is fine for this coroutine: the temporary lambda lives to the end of the full
  // expression, and await returns only when the task is done.
  await([&]() -> net::Task<void> {
    TaskGroup g(3);
    for (int i = 0; i < 12; ++i) {
      auto t = [](std::atomic<int>& now, std::atomic<int>& peak, std::atomic<int>& done) -> net::Task<void> {
        int n = ++now;
        for (int p = peak.load(); n > p && !peak.compare_exchange_weak(p, n);) {
        }
        co_await Sleep(10ms);
        --now;
        ++done;
      }(now, peak, done);
      // Awaited, so the loop can pause here until one of the three places is free.
      co_await g.Go(std::move(t));
    }
    // Without this the counters could be read, and the locals destroyed, while tasks still run.
    co_await g.Wait();
  }());
  EXPECT_EQ(done.load(), 12);
  EXPECT_EQ(peak.load(), 3);
}

TEST(CompatibleProvider, ListJsonAndEmptyRefusal) {
  auto none = NewCompatibleProvider("g", {}, NewHealthCheck({}, "", 0, 0, true, {}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "provider need one proxy at least");

  auto proxies = directs({"a", "b"});
  auto hc = NewHealthCheck(proxies, "http://127.0.0.1:1/t", 0, 0, true, {utils::Range<uint16_t>(204, 204),
                                                                        utils::Range<uint16_t>(200, 299)});
  auto pd = NewCompatibleProvider("g", proxies, hc);
  ASSERT_TRUE(pd);
  EXPECT_EQ((*pd)->Count(), 2);
  EXPECT_EQ((*pd)->Version(), 0u);
  EXPECT_EQ((*pd)->VehicleType(), constant::provider::VehicleType::Compatible);
  EXPECT_FALSE(await((*pd)->Initial()));
  auto text = *(*pd)->MarshalJSON();
  auto j = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (auto& kv : j) keys.emplace_back(kv.key());
  // Compared as a sequence, so the order of the keys is checked too; unlike a group's JSON it is
  // not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "type", "vehicleType", "proxies", "testUrl", "expectedStatus",
                                            "updatedAt"}));
  EXPECT_EQ(j.at("type").as_string(), "Proxy");
  EXPECT_EQ(j.at("vehicleType").as_string(), "Compatible");
  EXPECT_EQ(j.at("testUrl").as_string(), "http://127.0.0.1:1/t");
  // A range whose ends are equal prints as one number, and ranges are joined by a slash in the
  // order given.
  EXPECT_EQ(j.at("expectedStatus").as_string(), "204/200-299");
  // The provider was never updated from a source, so it shows the zero time of year 1.
  EXPECT_EQ(j.at("updatedAt").as_string(), "0001-01-01T00:00:00Z");
  ASSERT_EQ(j.at("proxies").as_array().size(), 2u);
  EXPECT_EQ(j.at("proxies").as_array()[1].at("name").as_string(), "b");

  // Releasing the handle closes the health check: a run after that ends its tests at once.
  std::weak_ptr<HealthCheck> weak = hc;
  pd = Fail("released");
  hc.reset();
  // With the provider and the test's own pointer gone, a health check still alive would mean that
  // a leftover task or a reference cycle holds it.
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace korvel::provider
