/*
 * Drives StoreAction on a VirtualClock, so that debounced, immediate and exit saves run without
 * real waiting. Each test supplies one callable that builds the config and one coroutine that
 * stands for the store; a failure from that coroutine reaches the optional failure callback. The
 * lambdas capture the test's locals by reference, which lets a test change the port or the outcome
 * between saves and count what happened. Time moves only through clock.advance(), so the checks on
 * either side of a deadline are exact to the millisecond.
 */
#include <coroutine>

#include <gtest/gtest.h>

#include "app/models/view_state.h"
#include "app/state/preferences/store_action.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/keyed_debouncer.h"
#include "tests/app/database/db_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;
using database::testing::ensureApp;

// A save that finishes only when the test resumes it (the awaiter may be copied on its way in).
struct HeldSave {
  // Points to the test's own handle, so a copied awaiter still stores the suspended coroutine
  // where the test can find it.
  std::coroutine_handle<>* slot;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) { *slot = h; }
  void await_resume() const noexcept {}
};

TEST(StoreAction, SavesSixHundredMillisecondsAfterTheLastChange) {
  ensureApp();
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  std::vector<std::int64_t> saved;
  std::int64_t port = 1;
  StoreAction action([&] { return models::Config{}.copyWith([&](models::Config& c) { c.patchVexloConfig.mixedPort = port; }); },
                     [&](models::Config c) -> QCoro::Task<StoreAction::SaveResult> {
                       saved.push_back(c.patchVexloConfig.mixedPort);
                       co_return true;
                     },
                     debouncer, clock);
  action.scheduleSavePreferences();
  clock.advance(400ms);
  port = 2;
  action.scheduleSavePreferences();
  // The first request alone would have been due at 600 ms, which is 200 ms into this step. Nothing
  // is saved by 999 ms because the second request restarted the wait, moving the deadline to 400 +
  // 600 = 1000 ms.
  clock.advance(599ms);
  EXPECT_TRUE(saved.empty());
  clock.advance(1ms);
  // One entry holding 2 shows that the two requests merged and that the config was not fixed when
  // the first one was made.
  EXPECT_EQ(saved, std::vector<std::int64_t>{2});
}

TEST(StoreAction, AFailedDelayedSaveShowsOneNoticeAndASaveNowReplacesThePendingDelayedOne) {
  ensureApp();
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  int saves = 0;
  bool fail = true;
  int notices = 0;
  StoreAction action([] { return models::Config{}; },
                     [&](models::Config) -> QCoro::Task<StoreAction::SaveResult> {
                       ++saves;
                       // The flag is read on each run, so the same store can fail first and
                       // succeed later.
                       if (fail) co_return std::unexpected(StorageFailure{"write", "config_not_saved"});
                       co_return true;
                     },
                     debouncer, clock, [&](const StorageFailure&) { ++notices; });
  action.scheduleSavePreferences();
  clock.advance(600ms);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(notices, 1) << "the delayed save's failure is shown";

  fail = false;
  saves = 0;
  // Scheduled, then saved at once: the delayed one is covered and does not run.
  action.scheduleSavePreferences();
  auto now = action.saveConfigNow();
  // Passes the point where the delayed save would have run; a count of 2 here would mean it was
  // still pending.
  clock.advance(600ms);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(notices, 1);
}

TEST(StoreAction, ExitSaveTimesOutAfterEightSecondsOnAStoreThatNeverCompletes) {
  ensureApp();
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  std::coroutine_handle<> held;
  int failures = 0;
  StoreAction action([] { return models::Config{}; },
                     [&](models::Config) -> QCoro::Task<StoreAction::SaveResult> {
                       HeldSave hold{&held};
                       co_await hold;
                       co_return std::unexpected(StorageFailure{"write", "config_not_saved"});
                     },
                     debouncer, clock, [&](const StorageFailure&) { ++failures; });
  std::optional<std::expected<void, std::string>> outcome;
  // The closure has a name because a coroutine lambda reaches its captures through the closure
  // object, which must still exist when the suspended body resumes.
  auto exit = [&]() -> QCoro::Task<void> { outcome = co_await action.saveBeforeExit(); };
  auto task = exit();
  clock.advance(7999ms);
  // The optional stays empty until saveBeforeExit() returns, so it tells "still waiting" apart
  // from either result.
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  // The order matters: the optional must be known to be filled before it is dereferenced to look
  // for the error.
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), "Saving the settings timed out after 8 s");
  // A set handle proves that the store was really entered and suspended; resuming a null handle
  // would be undefined.
  ASSERT_TRUE(held);
  held.resume();  // the late end changes nothing
  EXPECT_EQ(outcome->error(), "Saving the settings timed out after 8 s");
  // The time-out and the store's own late failure together report one failure, not two.
  EXPECT_EQ(failures, 1);
}

TEST(StoreAction, AFailedSaveShowsTheNoticeWhoseRetrySavesAgain) {
  ensureApp();
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  int saves = 0;
  bool succeed = false;
  std::vector<std::pair<QString, models::MessageActionState>> notices;
  NoticeSink sink = [&](const QString& text, const models::MessageActionState& a) { notices.emplace_back(text, a); };
  // What the application installs: the store's failure shows this notice.
  StoreAction* self = nullptr;
  auto action = std::make_unique<StoreAction>(
      [] { return models::Config{}; },
      [&](models::Config) -> QCoro::Task<StoreAction::SaveResult> {
        ++saves;
        if (succeed) co_return true;
        co_return std::unexpected(StorageFailure{"write", "config_not_saved"});
      },
      debouncer, clock, [&](const StorageFailure&) { showPreferencesSaveFailedNotice(*self, sink); });
  // The failure callback needs the object whose constructor receives it, so it reads this pointer
  // through a reference. The pointer must be set before the first save, since a failure
  // dereferences it.
  self = action.get();
  auto first = action->saveConfigNow();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, u"Settings could not be saved. Keep the app open and retry before quitting.");
  EXPECT_EQ(notices[0].second.actionText, "Retry");
  // A failing retry saves once more and queues a fresh notice; a good one shows nothing.
  notices[0].second.action();
  EXPECT_EQ(saves, 2);
  ASSERT_EQ(notices.size(), 2u);
  succeed = true;
  notices[1].second.action();
  EXPECT_EQ(saves, 3);
  EXPECT_EQ(notices.size(), 2u);
  // Once the store action is gone its old notices' retries do nothing.
  auto stale = notices[0].second.action;
  action.reset();
  stale();
  EXPECT_EQ(saves, 3);
}

}  // namespace
}  // namespace tarvolen::state
