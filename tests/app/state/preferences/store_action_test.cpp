#include <coroutine>

#include <gtest/gtest.h>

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
  clock.advance(599ms);
  EXPECT_TRUE(saved.empty());
  clock.advance(1ms);
  EXPECT_EQ(saved, std::vector<std::int64_t>{2});
}

TEST(StoreAction, ExitSaveTimesOutAfterEightSecondsOnAStoreThatNeverCompletes) {
  ensureApp();
  VirtualClock clock;
  KeyedDebouncer debouncer(clock);
  std::coroutine_handle<> held;
  int failures = 0;
  StoreAction action([] { return models::Config{}; },
                     [&](models::Config) -> QCoro::Task<StoreAction::SaveResult> {
                       co_await HeldSave{&held};
                       co_return std::unexpected(StorageFailure{"write", "config_not_saved"});
                     },
                     debouncer, clock, [&](const StorageFailure&) { ++failures; });
  std::optional<std::expected<void, std::string>> outcome;
  auto exit = [&]() -> QCoro::Task<void> { outcome = co_await action.saveBeforeExit(); };
  auto task = exit();
  clock.advance(7999ms);
  EXPECT_FALSE(outcome);
  clock.advance(1ms);
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error(), "Saving the settings timed out after 8 s");
  ASSERT_TRUE(held);
  held.resume();  // the late end changes nothing
  EXPECT_EQ(outcome->error(), "Saving the settings timed out after 8 s");
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace tarvolen::state
