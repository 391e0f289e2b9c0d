/*
 * Drives the TCP dial health tracker with a clock moved by hand, so waits of thirty seconds and
 * five minutes take no real time. Each simulated dial asks `prepare` which addresses to offer and
 * then reports an outcome for one of them; eight failures among twenty outcomes leave that address
 * out for a while. The tests read the state from the offered list and the log. An attempt stays
 * bound to the generation in which `prepare` made it, so the order of preparing and reporting
 * matters.
 */
#include "korvel/component/dialer/health.h"

#include <gtest/gtest.h>

#include <thread>

#include "korvel/log/log.h"
#include "tests/korvel/component/dialer/dialer_support.h"

namespace korvel::dialer {
namespace {

using namespace std::chrono_literals;
using dialtest::logLines;
using TimePoint = tcpDialHealth::TimePoint;

class HealthTracker : public ::testing::Test {
 protected:
  IP a = *IP::Parse("127.0.0.2"), b = *IP::Parse("127.0.0.3");
  TimePoint now = TimePoint(1000h);
  // The function reads `now` at each call, so adding to `now` moves the tracker's time.
  tcpDialHealthTracker tracker{[this] { return now; }};
  tcpDialRoute route;
  ContextPtr ctx = Context::Background();
  const std::string addr = "example.test:443";

  // One dial of the address list where `ip` ends with `err`; returns the addresses offered.
  std::vector<IP> dial(const std::vector<IP>& ips, const IP& ip, const Error& err) {
    // The selection is null while nothing is tracked; the offered list is still valid then. Only
    // the outcome for `ip` is reported, not those of the other addresses.
    auto [offered, sel] = tracker.prepare(addr, ips, route);
    if (sel) {
      if (auto* at = sel->find(ip)) at->track(ctx, err);
    }
    return offered;
  }
};

TEST_F(HealthTracker, EightFailuresOfTwentyCoolHoweverSpread) {
  const Error refused("connect: connection refused");
  logLines logs;
  // 7 failures in every window of 20, over three windows: never cooling.
  for (int i = 0; i < 60; ++i) {
    auto offered = dial({a, b}, a, i % 20 < 7 ? refused : Error());
    ASSERT_EQ(offered.size(), 2u) << i;
  }
  EXPECT_EQ(logs.CountPrefix("[TCP concurrent]"), 0);
  // An eighth failure in the window, placed among successes, starts the cool-down.
  for (int i = 0; i < 20; ++i) dial({a, b}, a, i % 5 == 0 || i >= 16 ? refused : Error());
  // The failures fall at 0, 5, 10, 15 and 16 to 19, eight in all, so the limit is reached only by
  // the last dial.
  EXPECT_TRUE(logs.Has("[TCP concurrent] example.test:443 (127.0.0.2): 8/20 connections failed; exclude for 30s"));
  EXPECT_EQ(dial({a, b}, b, {}), std::vector<IP>{b}) << "the healthy address is still dialled";
  now += 29s;
  EXPECT_EQ(dial({a, b}, b, {}), std::vector<IP>{b});
  // 29 s and 1 s make exactly 30 s: the cool-down is over at its limit, not just after it.
  now += 1s;
  EXPECT_EQ(dial({a, b}, a, {}).size(), 2u) << "back after 30 s";
}

TEST_F(HealthTracker, OnlyAddressCoolingSendsTheTrackerAway) {
  logLines logs;
  for (int i = 0; i < 20; ++i) dial({a}, a, Error("i/o timeout"));
  auto [offered, sel] = tracker.prepare(addr, {a}, route);
  EXPECT_EQ(offered, std::vector<IP>{a}) << "dialled as if untracked";
  EXPECT_EQ(sel, nullptr);
  EXPECT_TRUE(logs.Has("[TCP concurrent] all candidates for example.test:443 are cooling; clear global health state "
                       "and use original mode for 5m0s"));
  // For five minutes nothing is tracked, then a fresh table.
  now += 299s;
  EXPECT_EQ(tracker.prepare(addr, {a, b}, route).second, nullptr);
  // 299 s and 1 s make exactly the five minutes, after which tracking resumes.
  now += 1s;
  auto [again, fresh] = tracker.prepare(addr, {a, b}, route);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(again.size(), 2u);
  EXPECT_EQ(logs.CountPrefix("[TCP concurrent] all candidates"), 1);
}

TEST_F(HealthTracker, LateOutcomesOfAnOldGenerationAreIgnored) {
  // Dials that began before the cool-down report after it is over.
  std::vector<tcpDialHealthAttempt> late;
  for (int i = 0; i < 20; ++i) {
    auto [offered, sel] = tracker.prepare(addr, {a, b}, route);
    // The attempt is copied out because the selection goes away with each turn of the loop, while
    // the report comes much later.
    late.push_back(*sel->find(a));
  }
  for (int i = 0; i < 20; ++i) dial({a, b}, a, Error("connection reset by peer"));
  EXPECT_EQ(dial({a, b}, b, {}), std::vector<IP>{b});
  now += 31s;
  EXPECT_EQ(dial({a, b}, a, {}).size(), 2u);  // a new generation begins
  for (const auto& at : late) at.track(ctx, Error("connection reset by peer"));
  for (int i = 0; i < 19; ++i) dial({a, b}, a, {});
  // Had the twenty late resets counted, they would have cooled `a` in the new generation and only
  // `b` would be offered.
  EXPECT_EQ(dial({a, b}, a, {}).size(), 2u);
}

TEST_F(HealthTracker, CancellationsDoNotCount) {
  for (int i = 0; i < 20; ++i) dial({a, b}, a, ErrCanceled());
  auto [cctx, cancel] = Context::WithCancel(ctx);
  cancel();
  for (int i = 0; i < 20; ++i) {
    auto [offered, sel] = tracker.prepare(addr, {a, b}, route);
    // The error is an ordinary refusal; the cancelled context alone keeps it from counting.
    sel->find(a)->track(cctx, Error("connection refused"));
  }
  EXPECT_EQ(dial({a, b}, a, {}).size(), 2u);
  // A deadline is a real failure.
  auto [dctx, dcancel] = Context::WithTimeout(ctx, -1s);
  for (int i = 0; i < 20; ++i) {
    auto [offered, sel] = tracker.prepare(addr, {a, b}, route);
    sel->find(a)->track(dctx, ErrDeadlineExceeded());
  }
  EXPECT_EQ(dial({a, b}, b, {}), std::vector<IP>{b});
  dcancel();
}

TEST_F(HealthTracker, RoutesKeepSeparateRecordsAndResetClears) {
  for (int i = 0; i < 20; ++i) dial({a, b}, a, Error("connection refused"));
  EXPECT_EQ(dial({a, b}, b, {}), std::vector<IP>{b});
  tcpDialRoute other = route;
  // One differing route field is enough for a separate record, so `a` is offered here while it
  // still cools on the first route.
  other.routingMark = 7;
  EXPECT_EQ(tracker.prepare(addr, {a, b}, other).first.size(), 2u);
  other = route;
  other.interfaceFinder = [](const IP&) { return std::string("eth1"); };
  EXPECT_EQ(tracker.prepare(addr, {a, b}, other).first.size(), 2u);
  EXPECT_EQ(tracker.prepare("other.test:443", {a, b}, route).first.size(), 2u);

  // A dialer function has no identity: nothing is tracked. An empty list passes.
  other = route;
  other.netDialerComparable = false;
  EXPECT_EQ(tracker.prepare(addr, {a, b}, other).second, nullptr);
  EXPECT_EQ(tracker.prepare(addr, {}, route).second, nullptr);

  // The clock has not moved, so only the reset can bring `a` back.
  tracker.reset();
  EXPECT_EQ(dial({a, b}, a, {}).size(), 2u);
}

TEST_F(HealthTracker, FastOpenOutcomeArrivesAtTheFirstWrite) {
  std::vector<std::function<void(Error)>> pending;
  for (int i = 0; i < 20; ++i) {
    auto [offered, sel] = tracker.prepare(addr, {a, b}, route);
    // The callback outlives its selection and records the outcome only when it is called.
    pending.push_back(sel->find(a)->trackLater(ctx));
  }
  EXPECT_EQ(dial({a, b}, b, {}).size(), 2u) << "nothing recorded before the writes";
  for (auto& f : pending) f(Error("connection refused"));
  EXPECT_EQ(dial({a, b}, b, {}), std::vector<IP>{b});
}

}  // namespace
}  // namespace korvel::dialer
