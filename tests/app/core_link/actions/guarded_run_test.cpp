// The guarded runner: how a failure is logged, shown, filtered and handed back, and the after step.
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

// The co_return is never reached, but it makes this a coroutine. The exception is therefore kept
// in the task and thrown where the task is awaited, not at the call.
QCoro::Task<void> failWith(std::string text) {
  throw std::runtime_error(text);
  co_return;
}

class GuardedRunTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    // The loading cells live in this container, and startup() also makes it the global state's
    // loading target.
    startup();
  }
};

TEST_F(GuardedRunTest, DialogWithoutTitleIsTitledTipAndLoggedAsNull) {
  std::function<QCoro::Task<void>()> action = [] { return failWith("boom"); };
  auto task = GlobalAppState::instance().guardedRun(action, std::nullopt);
  // Without rethrow the failure comes back as false and the await does not throw.
  EXPECT_FALSE(run(task));
  ASSERT_EQ(notices_.dialogs.size(), 1u);
  EXPECT_EQ(notices_.dialogs[0].first, QStringLiteral("tip"));
  EXPECT_EQ(notices_.dialogs[0].second, QStringLiteral("boom"));
  const auto lines = log_.starting("null ===> boom, ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, models::LogLevel::warning);
}

TEST_F(GuardedRunTest, RethrowWithAnAcceptingFilterShowsNothingAndHandsTheErrorBack) {
  std::function<QCoro::Task<void>()> action = [] { return failWith("quiet"); };
  GuardedRunOptions options;
  options.rethrow = true;
  options.errorFilter = acceptEveryError;
  auto task = GlobalAppState::instance().guardedRun(action, models::LoadingTag::proxies, options);
  EXPECT_THROW(run(task), std::runtime_error);
  EXPECT_TRUE(notices_.notices.empty());
  EXPECT_TRUE(notices_.dialogs.empty());
  // No title was given, so a log line would have started with "null".
  EXPECT_TRUE(log_.starting("null ===> ").empty());
  // The loading cell went on and goes off after its minimum time.
  EXPECT_TRUE(container_->read(loadingProvider(models::LoadingTag::proxies)));
  // The minimum time runs on the virtual clock, so the cell stays on until the test advances it,
  // although the action has already failed.
  clock_.advance(1s);
  EXPECT_FALSE(container_->read(loadingProvider(models::LoadingTag::proxies)));
}

TEST_F(GuardedRunTest, AfterRunsOnceAfterTheReportAndBeforeTheErrorIsHandedBack) {
  std::vector<std::string> steps;
  ErrorReport report;
  report.before = [&] { steps.push_back("before"); };
  // The number of notices at this moment shows the order: "after 1" means that the failure was
  // already on display when the step ran.
  report.after = [&] { steps.push_back("after " + std::to_string(notices_.notices.size())); };
  report.rethrow = true;
  report.title = QStringLiteral("Save");
  std::function<QCoro::Task<void>()> action = [] { return failWith("disk full"); };
  auto task = GlobalAppState::instance().runWithErrorReport(action, report);
  try {
    run(task);
    // Reached just when the error was swallowed.
    ADD_FAILURE() << "handed back";
  } catch (const std::runtime_error& e) {
    steps.push_back(std::string("caught ") + e.what());
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"before", "after 1", "caught disk full"}));
  // The title goes into the log line, while the notice has the error's text alone.
  EXPECT_EQ(notices_.notices.at(0).text, QStringLiteral("disk full"));
  EXPECT_EQ(log_.starting("Save ===> disk full, ").size(), 1u);
}

}  // namespace
}  // namespace tarvolen::state::testing
