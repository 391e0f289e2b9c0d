// The running connection on the virtual clock: run generations, the 1 s tick and its traffic poll, the counters'
// reset on stop, and the debounced group refresh after delay events.
#include "app/core_link/actions/core_manager_root.h"
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

// Every test starts from a core that is connected and initialised with a current profile, but with
// no run started. That set-up may already have sent core calls, so most counts below are compared
// with a number taken just before the step under test.
class RunStateTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    startup();
    connectAndInit();
    addCurrentProfile();
  }
  void startConnection() {
    auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
    run(start);
  }
  // One second of virtual time is one tick. The second drain runs what the first one queued, such
  // as the handling of a poll's reply.
  void tickOnce() {
    clock_.advance(1s);
    drainEvents();
    drainEvents();
  }
  std::optional<std::int64_t> runTime() { return container_->read(runTimeProvider); }
};

TEST_F(RunStateTest, StopBeforeTheSetupEndsLeavesNoRunTime) {
  // The reply takes 2 s of virtual time, so the start is still inside its set-up when the stop
  // comes.
  core_.set("setupConfig", Answer{"\"\"", 0, true, 2s});
  auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
  const std::size_t setups = core_.count("setupConfig");
  ASSERT_TRUE(waitUntil([&] { return core_.count("setupConfig") > setups; }));
  // The run time is already 0 while the set-up is pending: the start marks the run before the core
  // has answered.
  EXPECT_EQ(runTime(), 0);
  auto stop = notifier(setupActionProvider)->updateRunStatus(false);
  run(stop);
  const std::size_t listeners = core_.count("startListener");
  // 3 s is past the 2 s reply, so the old start resumes here. It must see that its run is over;
  // otherwise it would open the listener and bring a run time back after the stop.
  clock_.advance(3s);
  run(start);
  EXPECT_EQ(runTime(), std::nullopt);
  EXPECT_EQ(core_.count("startListener"), listeners) << "the stale run opens nothing";
  EXPECT_TRUE(notifier(setupActionProvider)->setupOutdated());
}

TEST_F(RunStateTest, TicksDuringASlowPollSendNoSecondPoll) {
  // The first poll goes out at the start and is answered after 3.5 s. The ticks at 1, 2 and 3 s
  // fall inside that wait and send nothing, while the run time still grows by 1000 on each. The
  // tick at 4 s is the first to find no poll open and sends the second.
  core_.script("getTrafficSnapshot",
               {Answer{json::serialize(json::value(R"({"current":{"up":1},"total":{"up":1}})")), 0, true, 3500ms},
                text(R"({"current":{"up":2},"total":{"up":2}})")});
  startConnection();
  EXPECT_EQ(core_.count("getTrafficSnapshot"), 1u);
  for (int i = 1; i <= 3; ++i) {
    tickOnce();
    EXPECT_EQ(runTime(), i * 1000);
  }
  EXPECT_EQ(core_.count("getTrafficSnapshot"), 1u);
  tickOnce();
  EXPECT_EQ(core_.count("getTrafficSnapshot"), 2u);
}

TEST_F(RunStateTest, ThirtyFirstSampleDropsTheOldest) {
  std::deque<Answer> snapshots;
  for (int i = 1; i <= 40; ++i)
    snapshots.push_back(text(R"({"current":{"up":)" + std::to_string(i) + R"(,"down":null},"total":{"up":)" +
                             std::to_string(i * 10) + "}}"));
  core_.script("getTrafficSnapshot", snapshots);
  startConnection();
  drainEvents();
  // The start polls once and gives sample 1, then thirty ticks give samples 2 to 31. Only 30 are
  // kept, so index 0 holds 2 and index 29 holds 31. The total is taken from the last snapshot, 31
  // * 10 = 310, and is not a sum over the kept samples. A null "down" reads as 0.
  for (int i = 0; i < 30; ++i) tickOnce();
  const auto samples = container_->read(trafficsProvider);
  ASSERT_EQ(samples.size(), 30u);
  EXPECT_EQ(samples[0].up, 2) << "the first of 31 samples is gone";
  EXPECT_EQ(samples[29].up, 31);
  EXPECT_EQ(samples[29].down, 0);
  EXPECT_EQ(container_->read(totalTrafficProvider).up, 310);
}

TEST_F(RunStateTest, StopsZeroTheCountersAndOnlyTheFullStopClosesTheListener) {
  startConnection();
  drainEvents();
  tickOnce();
  ASSERT_EQ(container_->read(totalTrafficProvider).up, 10);
  auto setup = notifier(setupActionProvider);
  const std::size_t closes = core_.count("stopListener");

  // Switching the polling off ends the run and resets the traffic in the core and in the
  // providers, but leaves the listener open for a quick restart.
  auto switchOff = setup->syncTrafficPolling(false);
  run(switchOff);
  drainEvents();
  EXPECT_EQ(core_.count("stopListener"), closes);
  EXPECT_TRUE(setup->listenerStarted());
  EXPECT_EQ(core_.count("resetTraffic"), 1u);
  EXPECT_EQ(container_->read(totalTrafficProvider), models::Traffic{});
  EXPECT_TRUE(container_->read(trafficsProvider).isEmpty());
  EXPECT_EQ(runTime(), std::nullopt);
  const std::size_t polls = core_.count("getTrafficSnapshot");
  tickOnce();
  EXPECT_EQ(core_.count("getTrafficSnapshot"), polls) << "no tick while stopped";

  // A second run is needed, since the first has already ended. This time updateRunStatus(false)
  // closes the listener too, and the core's traffic is reset once more.
  startConnection();
  auto stop = setup->updateRunStatus(false);
  run(stop);
  drainEvents();
  EXPECT_EQ(core_.count("stopListener"), closes + 1);
  EXPECT_FALSE(setup->listenerStarted());
  EXPECT_EQ(core_.count("resetTraffic"), 2u);
}

TEST_F(RunStateTest, FailedPollIsReportedAndTheNextTickPollsAgain) {
  std::vector<std::string> reported;
  setUnhandledErrorHook([&](std::exception_ptr e) { reported.push_back(corelink::errorText(e).toStdString()); });
  // The first reply cannot be parsed. Its error reaches the hook exactly once, and the failed poll
  // must not count as still open, or the next tick would skip its own.
  core_.script("getTrafficSnapshot", {text("not json"), text(R"({"current":{"up":5},"total":{"up":5}})")});
  startConnection();
  drainEvents();
  ASSERT_EQ(reported.size(), 1u);
  tickOnce();
  EXPECT_EQ(core_.count("getTrafficSnapshot"), 2u);
  EXPECT_EQ(container_->read(totalTrafficProvider).up, 5);
  setUnhandledErrorHook(nullptr);
}

TEST_F(RunStateTest, BurstOfDelayEventsGivesOneGroupRefreshFiveSecondsAfterTheLast) {
  CoreManagerRoot root(*container_, events_, clock_);
  drainEvents();
  const std::size_t before = core_.count("getProxies");
  // The events come at 0, 100, ... 1900 ms and the loop leaves the clock at 2000 ms. Adding 4800
  // ms gives 4900 ms since the last event, too early for the refresh; 200 ms more gives 5100 ms,
  // past the 5 s. Each event restarts the wait, so twenty events give one refresh.
  for (int i = 0; i < 20; ++i) {
    models::Delay d;
    d.name = "n1";
    d.url = "https://www.gstatic.com/generate_204";
    d.value = 100 + i;
    root.onDelay(d);
    clock_.advance(100ms);
  }
  clock_.advance(4800ms);
  drainEvents();
  EXPECT_EQ(core_.count("getProxies"), before);
  clock_.advance(200ms);
  drainEvents();
  EXPECT_EQ(core_.count("getProxies"), before + 1);
}

}  // namespace
}  // namespace tarvolen::state::testing
