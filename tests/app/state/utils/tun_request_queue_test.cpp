#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/state/utils/one_shot.h"
#include "app/state/utils/tun_request_queue.h"

namespace tarvolen::state {
namespace {

// Records every apply; each one finishes when the test completes (or fails) its shot.
struct RecordingApply {
  std::vector<bool> applied;
  std::vector<std::shared_ptr<OneShot<bool>>> shots;
  TunRequestQueue::Apply fn() {
    return [this](bool enable) -> QCoro::Task<bool> {
      applied.push_back(enable);
      auto shot = OneShot<bool>::make();
      shots.push_back(shot);
      auto got = co_await shot->wait();
      co_return got.value_or(false);
    };
  }
};

// What one requester got: a value, an error text, or nothing yet.
struct TunOutcome {
  std::optional<bool> value;
  std::optional<std::string> error;
};

QCoro::Task<void> request(TunRequestQueue& q, bool state, TunRequestQueue::Apply apply, TunOutcome& out) {
  try {
    out.value = co_await q.enqueue(state, std::move(apply));
  } catch (const std::exception& e) {
    out.error = e.what();
  }
}

std::exception_ptr failure(const char* text) { return std::make_exception_ptr(std::runtime_error(text)); }

TEST(TunRequestQueueTest, RequestsForTheStateBeingAppliedShareItAndTheOtherStateGetsFalse) {
  TunRequestQueue q;
  RecordingApply rec;
  TunOutcome a, b, c;
  auto ta = request(q, true, rec.fn(), a);
  auto tb = request(q, false, rec.fn(), b);
  auto tc = request(q, true, rec.fn(), c);
  rec.shots.at(0)->complete(true);
  EXPECT_EQ(rec.applied, std::vector<bool>{true});
  EXPECT_EQ(a.value, true);
  EXPECT_EQ(b.value, false);
  EXPECT_EQ(c.value, true);
  EXPECT_TRUE(q.idle());

  // Idle again: the next request starts a new apply.
  TunOutcome d;
  auto td = request(q, false, rec.fn(), d);
  rec.shots.at(1)->complete(true);
  EXPECT_EQ(rec.applied, (std::vector<bool>{true, false}));
  EXPECT_EQ(d.value, true);
}

TEST(TunRequestQueueTest, TheOtherStateArrivingDuringAnApplyRunsASecondPass) {
  TunRequestQueue q;
  RecordingApply rec;
  TunOutcome a, b;
  auto ta = request(q, true, rec.fn(), a);
  auto tb = request(q, false, rec.fn(), b);
  rec.shots.at(0)->complete(true);
  EXPECT_EQ(rec.applied, (std::vector<bool>{true, false}));
  EXPECT_FALSE(a.value) << "no answer before the queue has drained";
  rec.shots.at(1)->complete(true);
  EXPECT_EQ(a.value, false);
  EXPECT_EQ(b.value, true);
}

TEST(TunRequestQueueTest, AnErrorReachesOnlyTheWaitersOfTheStateAppliedLast) {
  RecordingApply rec;
  {
    // The superseded apply fails; the newer state wins and nobody sees the error.
    TunRequestQueue q;
    TunOutcome a, b;
    auto ta = request(q, true, rec.fn(), a);
    auto tb = request(q, false, rec.fn(), b);
    rec.shots.at(0)->fail(failure("no device"));
    rec.shots.at(1)->complete(true);
    EXPECT_EQ(a.value, false);
    EXPECT_FALSE(a.error);
    EXPECT_EQ(b.value, true);
  }
  {
    // The last apply fails: its waiters get the error, the other state's waiter false.
    TunRequestQueue q;
    TunOutcome a, b, c;
    auto ta = request(q, true, rec.fn(), a);
    auto tb = request(q, false, rec.fn(), b);
    auto tc = request(q, false, rec.fn(), c);
    rec.shots.at(2)->complete(true);
    rec.shots.at(3)->fail(failure("denied"));
    EXPECT_EQ(a.value, false);
    EXPECT_EQ(b.error, "denied");
    EXPECT_EQ(c.error, "denied");
  }
  {
    // An apply that throws at once still lets a newer request run.
    TunRequestQueue q;
    TunOutcome a, b;
    int calls = 0;
    TunRequestQueue::Apply throwing = [&](bool) -> QCoro::Task<bool> {
      ++calls;
      if (calls == 1) throw std::runtime_error("at once");
      co_return true;
    };
    auto ta = request(q, true, throwing, a);
    EXPECT_EQ(a.error, "at once");
    auto tb = request(q, false, throwing, b);
    EXPECT_EQ(b.value, true);
    EXPECT_TRUE(q.idle());
  }
}

}  // namespace
}  // namespace tarvolen::state
