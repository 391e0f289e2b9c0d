// The core's life cycle against the scripted core: the start-up sequence, the operation chain, the kernel's
// initialisation with the geodata seeding, and recovery after a crash.
#include <QFile>

#include "app/core_link/actions/core_manager_root.h"
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {
namespace {

using corelink::CoreFailure;
using models::CoreFailureStage;
using models::CoreStatus;

// The container is made but no core is started, so a test begins in the connecting state and
// chooses its own way to start.
class LifecycleTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    startup();
  }
};

TEST_F(LifecycleTest, StartupSeedsInitialisesAppliesAndOpensTheListenerInOrder) {
  // The scripted core answers getIsInit with false, so the start-up goes through initialisation
  // and needs the seed files in place.
  writeSeeds();
  addCurrentProfile();
  auto init = notifier(coreActionProvider)->initCoreQueued();
  run(init);
  const std::vector<std::string> expected = {"getIsInit", "initVexlo", "getConfig", "setupConfig", "startListener"};
  EXPECT_EQ(core_.mainMethods(), expected);
  EXPECT_EQ(container_->read(coreStatusProvider), CoreStatus::connected);
  EXPECT_TRUE(notifier(setupActionProvider)->listenerStarted());
  // The request carries its data as a string that is itself JSON, hence the second parse.
  const auto initData = json::parse(core_.lastRequest("initVexlo").at("data").as_string()).as_object();
  EXPECT_EQ(initData.at("home-dir").as_string(), home_.toStdString());
  for (const char* name : kGeoSeedFiles) EXPECT_TRUE(QFile::exists(QDir(home_).filePath(QString::fromLatin1(name))));
  EXPECT_FALSE(container_->read(isStartProvider)) << "without resume the connection stays stopped";
}

TEST_F(LifecycleTest, SeedingCopiesOnlyMissingFilesAndStopsAtAMissingSeed) {
  writeSeeds();
  // An empty file tells the two cases apart: had it been copied over, it would hold "seed of
  // GEOSITE.dat".
  QFile kept(QDir(home_).filePath(QStringLiteral("GEOSITE.dat")));
  ASSERT_TRUE(kept.open(QIODevice::WriteOnly));  // empty, and kept
  kept.close();
  prepareGeoData(home_, seedRoot());
  QFile site(QDir(home_).filePath(QStringLiteral("GEOSITE.dat")));
  ASSERT_TRUE(site.open(QIODevice::ReadOnly));
  EXPECT_TRUE(site.readAll().isEmpty());
  QFile asn(QDir(home_).filePath(QStringLiteral("ASN.mmdb")));
  ASSERT_TRUE(asn.open(QIODevice::ReadOnly));
  EXPECT_EQ(asn.readAll(), QByteArray("seed of ASN.mmdb"));

  const QString other = QDir(dir_.path()).filePath(QStringLiteral("other"));
  // The seed folder does not exist, so the copy fails. The error is logged and also thrown to the
  // caller.
  EXPECT_THROW(prepareGeoData(other, QDir(dir_.path()).filePath(QStringLiteral("none/"))), std::exception);
  EXPECT_FALSE(log_.starting("Failed to initialize geo data: ").empty());
  EXPECT_FALSE(QFile::exists(QDir(other).filePath(QStringLiteral("GEOIP.orbdb"))));
}

TEST_F(LifecycleTest, InitialisedCoreIsNotSeededAndGetsItsGroupsRefreshed) {
  // No seeds are written in this test. A core that says it is initialised must skip the copying,
  // and the check for GEOIP.dat below confirms that nothing was put in the home folder.
  core_.set("getIsInit", Answer{"true"});
  auto start = notifier(coreActionProvider)->startCoreChecked(false);
  run(start);
  auto init = notifier(coreActionProvider)->initCoreIfNeeded();
  run(init);
  EXPECT_EQ(core_.count("initVexlo"), 0u);
  EXPECT_EQ(core_.count("getProxies"), 1u);
  EXPECT_FALSE(QFile::exists(QDir(home_).filePath(QStringLiteral("GEOIP.dat"))));
}

TEST_F(LifecycleTest, UnansweredInitFailsWithCoreStart) {
  writeSeeds();
  core_.set("initVexlo", none());
  auto start = notifier(coreActionProvider)->startCoreChecked(false);
  run(start);
  auto init = notifier(coreActionProvider)->initCoreIfNeeded();
  bool done = false;
  std::optional<CoreFailureStage> kind;
  // Everything is passed as a parameter because the lambda object is gone at the end of this
  // statement, while the coroutine still waits. Captures would dangle.
  [](QCoro::Task<void>& t, bool& d, std::optional<CoreFailureStage>& k) -> QCoro::Task<void> {
    try {
      co_await t;
    } catch (const CoreFailure& f) {
      k = f.kind();
    }
    d = true;
  }(init, done, kind);
  // The request must be out before the clock moves; otherwise its time limit would start after the
  // advance and the wait below would not end.
  ASSERT_TRUE(waitUntil([&] { return core_.count("initVexlo") == 1; }));
  clock_.advance(std::chrono::seconds(181));
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_EQ(kind, CoreFailureStage::coreStart);
  const auto lines = log_.starting("init result: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "[APP] init result: false");
}

TEST_F(LifecycleTest, FirstStartFailingWithCoreFailureIsShownNotRetried) {
  // One scripted failure, so a retry would connect. The single start and the disconnected status
  // show that there was none.
  starts_.failures.push_back(std::make_exception_ptr(CoreFailure(CoreFailureStage::coreMissing)));
  auto init = notifier(coreActionProvider)->initCoreQueued();
  run(init);
  EXPECT_EQ(starts_.privileged.size(), 1u);
  EXPECT_EQ(container_->read(coreStatusProvider), CoreStatus::disconnected);
  ASSERT_EQ(notices_.notices.size(), 1u);
  EXPECT_TRUE(notices_.notices[0].action.has_value()) << "shown with its details action";
  EXPECT_EQ(core_.count("getIsInit"), 0u);
}

TEST_F(LifecycleTest, FirstStartFailingOtherwiseGetsOneStopAndOneCheckedStart) {
  core_.set("getIsInit", Answer{"true"});
  // Same set-up as the test above but with an error that is not a CoreFailure, and this kind is
  // tried again: the failed start and the checked one make two.
  starts_.failures.push_back(std::make_exception_ptr(std::runtime_error("spawn failed")));
  auto init = notifier(coreActionProvider)->initCoreQueued();
  run(init);
  EXPECT_EQ(starts_.privileged.size(), 2u);
  EXPECT_EQ(container_->read(coreStatusProvider), CoreStatus::connected);
}

TEST_F(LifecycleTest, BackToBackRestartsRunInOrderEvenAfterAFailure) {
  core_.set("getIsInit", Answer{"true"});
  auto core = notifier(coreActionProvider);
  auto connected = core->startCoreChecked(false);
  run(connected);
  // Queued after the first start has succeeded, so the first restart takes it and the second finds
  // the list empty and connects. That gives three starts in all.
  starts_.failures.push_back(std::make_exception_ptr(CoreFailure(CoreFailureStage::coreExited, "Exit code: 1")));
  auto first = core->restartCore();
  auto second = core->restartCore();
  EXPECT_EQ(core->pendingCount(), 2u);
  EXPECT_EQ(core_.count("shutdown"), 1u) << "the second waits for the first";
  // The failure belongs to the first caller alone. The chain goes on, and the second restart ends
  // normally.
  EXPECT_THROW(run(first), CoreFailure);
  run(second);
  EXPECT_EQ(starts_.privileged.size(), 3u);
  EXPECT_EQ(core->pendingCount(), 0u);
  EXPECT_EQ(container_->read(coreStatusProvider), CoreStatus::connected);
  EXPECT_TRUE(notifier(setupActionProvider)->listenerStarted()) << "a restart while stopped opens the listener";
  EXPECT_FALSE(container_->read(isStartProvider));
}

TEST_F(LifecycleTest, NestedQueuedCallRunsInline) {
  core_.set("getIsInit", Answer{"true"});
  auto core = notifier(coreActionProvider);
  bool inner = false;
  ContextAction outer = [core, &inner](ActionContext ctx) -> QCoro::Task<void> {
    return [](std::shared_ptr<CoreActionNotifier> c, bool* flag, ActionContext x) -> QCoro::Task<void> {
      RestartOptions plain;
      // Handing on the context marks this call as part of the action already running. Without it
      // the restart would queue behind the outer action, which is itself waiting for the restart.
      co_await c->restartCore(std::move(plain), x);
      *flag = true;
    }(core, &inner, ctx);
  };
  auto task = core->runCoreActionSerially(outer);
  run(task);
  EXPECT_TRUE(inner);
  EXPECT_EQ(core->pendingCount(), 0u);
}

TEST_F(LifecycleTest, CrashWhileConnectedReappliesTheProfileAndStopFollowsTheSwitch) {
  addCurrentProfile();
  connectAndInit();
  CoreManagerRoot root(*container_, events_, clock_);
  auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
  run(start);
  ASSERT_TRUE(container_->read(isStartProvider));
  // Counts from before the crash, since connecting and switching on have already added to both.
  const std::size_t setups = core_.count("setupConfig");
  const std::size_t starts = starts_.privileged.size();

  core_.disconnect();  // unasked: a crash
  // The restart comes before the set-up, so waiting for the start alone could end too early.
  ASSERT_TRUE(waitUntil([&] { return starts_.privileged.size() == starts + 1 && core_.count("setupConfig") > setups; }));
  ASSERT_TRUE(waitUntil([&] { return !root.managerState().recovering(); }));
  EXPECT_EQ(container_->read(coreStatusProvider), CoreStatus::connected);
  EXPECT_TRUE(notifier(setupActionProvider)->listenerStarted());
  EXPECT_FALSE(log_.starting("Core crashed: core done").empty());

  const auto generation = root.managerState().autoReconnect().generation();
  auto stop = notifier(setupActionProvider)->updateRunStatus(false);
  run(stop);
  EXPECT_EQ(root.managerState().autoReconnect().generation(), generation + 1)
      << "switching off abandons a pending reconnect";
}

// A crash whose first restart fails leaves the chain waiting out its first delay; the starts that follow it,
// with the root closed there or not.
class ReconnectCloseTest : public LifecycleTest {
 protected:
  // Returns the starts made since the crash: 1 for the immediate restart that fails, 2 when the
  // delayed attempt follows it.
  std::size_t startsAfterTheDelay(bool close) {
    addCurrentProfile();
    connectAndInit();
    CoreManagerRoot root(*container_, events_, clock_);
    auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
    run(start);
    EXPECT_TRUE(container_->read(isStartProvider));
    const std::size_t starts = starts_.privileged.size();
    starts_.failures.push_back(std::make_exception_ptr(std::runtime_error("busy")));
    core_.disconnect();
    EXPECT_TRUE(waitUntil([&] { return starts_.privileged.size() == starts + 1; }));
    // The delay must already be running when the clock moves, or the advance would pass before
    // there is a timer to fire.
    EXPECT_TRUE(waitUntil([&] { return root.managerState().autoReconnect().isRunning(); }));
    if (close) root.dispose();
    clock_.advance(corelink::kReconnectDelays[0] + std::chrono::milliseconds(10));
    // The condition is never true, so this gives the event loop 300 ms of real time in which an
    // unwanted start would show up.
    waitUntil([] { return false; }, std::chrono::milliseconds(300));
    return starts_.privileged.size() - starts;
  }
};

TEST_F(ReconnectCloseTest, OpenRootMakesTheSecondAttempt) { EXPECT_EQ(startsAfterTheDelay(false), 2u); }
TEST_F(ReconnectCloseTest, RootClosedMidReconnectStartsNoFurtherAttempt) { EXPECT_EQ(startsAfterTheDelay(true), 1u); }

// The close of a page that edits the profile: nothing before the frame ends, then one set-up.
TEST_F(LifecycleTest, ScheduledApplyRunsOnceAfterTheFrame) {
  addCurrentProfile();
  connectAndInit();
  // The 7 is the default id of addCurrentProfile. Connecting may have logged such lines already,
  // so the checks compare with the count taken before.
  const auto applies = [&] { return log_.starting("setup ===> 7").size(); };
  const std::size_t before = applies();
  notifier(setupActionProvider)->scheduleApplyProfile();
  EXPECT_EQ(applies(), before);
  ASSERT_TRUE(waitUntil([&] { return applies() == before + 1; }));
  // Waits on after the first set-up so that a second one would be counted.
  waitUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(applies(), before + 1);
}

TEST_F(LifecycleTest, ListenerActionsReachTheCoreAndTheReconnectGate) {
  connectAndInit();
  CoreManagerRoot root(*container_, events_, clock_);
  ConnectListenerActions actions(*container_, root);
  // A text in place of true is how the core refuses the listener. The action hands that text back
  // as an error value and does not throw.
  core_.set("startListener", text("TUN_CREATE_FAILED: busy"));
  auto failed = actions.startListener();
  const auto result = run(failed);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("busy"), std::string::npos);
  core_.set("startListener", Answer{"true"});
  auto opened = actions.startListener();
  const auto ok = run(opened);
  EXPECT_TRUE(ok.has_value() && *ok);
  // An open listener is not yet a started connection.
  EXPECT_FALSE(actions.isConnectionStarted());
  const auto generation = root.managerState().autoReconnect().generation();
  actions.cancelAutoReconnect();
  EXPECT_EQ(root.managerState().autoReconnect().generation(), generation + 1);
}

TEST_F(LifecycleTest, ConnectionSwitchWhileConnectingFailsWithoutAStart) {
  // Nothing has started the core yet. The check must refuse at once in this state and not start
  // one itself, which the empty start list at the end confirms.
  ASSERT_EQ(container_->read(coreStatusProvider), CoreStatus::connecting);
  auto check = notifier(commonActionProvider)->ensureCoreConnected();
  try {
    run(check);
    ADD_FAILURE() << "still connecting";
  } catch (const CoreFailure& f) {
    EXPECT_EQ(f.kind(), CoreFailureStage::quickConnection);
    EXPECT_EQ(f.message(), QStringLiteral("Core is still connecting"));
  }
  EXPECT_TRUE(starts_.privileged.empty());
}

}  // namespace
}  // namespace tarvolen::state::testing
