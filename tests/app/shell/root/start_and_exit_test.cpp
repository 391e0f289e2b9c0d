// The post-start routine and the exit on a virtual clock, with fakes for what they drive.
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "app/shell/root/post_start.h"
#include "app/state/providers/actions.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::shell {
namespace {

using namespace std::chrono_literals;

// A panel whose first `failures` section loads fail; later loads give a signed-in state with a subscription.
class ScriptedPanel final : public account::ColdStartPanel {
 public:
  // Storing the load count shows where each invalidation falls between the attempts: a 1 means
  // after the first load and before the second.
  void invalidateSession() override { invalidations.push_back(loads); }
  QCoro::Task<account::PanelState> ensurePanelSection(account::PanelAccountData section) override {
    ++loads;
    sections.push_back(section);
    // The count has already gone up, so with failures at 2 loads 1 and 2 throw and load 3
    // succeeds. The number in the message lets a test tell which attempt was reported. As this is
    // a coroutine, the caller meets the exception when it awaits the task.
    if (loads <= failures) throw std::runtime_error("panel unreachable " + std::to_string(loads));
    account::PanelState state;
    state.configured = configured;
    state.authenticated = true;
    account::PanelSubscription sub;
    sub.subscribeUrl = "https://panel.test/s";
    state.subscription = sub;
    co_return state;
  }
  int failures = 0;
  bool configured = true;
  int loads = 0;
  std::vector<int> invalidations;  // the loads done before each invalidation
  std::vector<account::PanelAccountData> sections;
};

class PostStartTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    prefsFile_ = QDir(dir_.path()).filePath(QStringLiteral("shared_preferences.json"));
  }
  void TearDown() override {
    routine_.reset();
    // Waits still pending end, so that no suspended task outlives the test.
    clock_.advance(24h);
    StateTest::TearDown();
  }
  // May be called several times in one test. Each call starts a new container and replaces the
  // routine, but the clock and the recorded lists carry on, so tests clear the lists they compare
  // and measure from the current time. The services read the fixture's flags when they are called,
  // so a flag may also change after this returns.
  PostStart& make(models::AppSettingProps settings = {}) {
    models::Config config;
    config.appSettingProps = settings;
    container_ = &startup(config);
    PostStartServices s;
    s.rootNavigatorBuilt = [this] { return navigatorBuilt; };
    s.exitProcess = [this](int code) { events.push_back("exitProcess " + std::to_string(code)); };
    s.installErrorHandler = [this] { events.push_back("errors"); };
    s.refreshTrayMenu = [this] { events.push_back("tray"); };
    s.setAutoLaunch = [this](bool on) { events.push_back(on ? "autoLaunch on" : "autoLaunch off"); };
    s.showMainWindow = [this] { events.push_back("show"); };
    s.hideMainWindow = [this] { events.push_back("hide"); };
    s.canOpenPreferences = [this] { return storeOpens; };
    s.preferencesPath = prefsFile_;
    s.confirm = [this](QString title, QString message) -> QCoro::Task<bool> {
      // Title and text are joined with a bar, so that one string comparison covers both.
      dialogs.push_back((title + u'|' + message).toStdString());
      co_return confirmReset;
    };
    s.exitApp = [this](bool prepare) -> QCoro::Task<void> {
      events.push_back(prepare ? "exit prepared" : "exit");
      co_return;
    };
    s.initCoreQueued = [this]() -> QCoro::Task<void> {
      // Recorded before the possible failure, so a failed start counts as a call too. With
      // initFailures at 1 the first call throws and the second succeeds.
      events.push_back("initCore");
      if (initFailures > 0) {
        --initFailures;
        throw std::runtime_error("core did not start");
      }
      co_return;
    };
    s.showInitFailure = [this](std::exception_ptr) { events.push_back("init failure shown"); };
    s.refreshBatteryOptimizationState = [this] { events.push_back("battery"); };
    s.flushPendingLogs = [this] { events.push_back("flush"); };
    s.panel = &panel_;
    s.syncPanelSubscription = [this](account::PanelState state) -> QCoro::Task<void> {
      // Keeps the virtual time next to the address, which lets a test pin the moment of the sync
      // to the millisecond.
      synced.push_back({clock_.elapsed(), state.subscription ? state.subscription->subscribeUrl : ""});
      co_return;
    };
    s.autoUpdateDueProfiles = [this]() -> QCoro::Task<void> {
      stamps.push_back({"profiles", clock_.elapsed()});
      // Lets the profile pass take a chosen time, so a test can see whether the next task waits
      // for its end. The default of 0 adds no delay.
      co_await clock_.sleep(profilePass);
      stamps.push_back({"profiles done", clock_.elapsed()});
    };
    s.checkForUpdate = [this]() -> QCoro::Task<void> {
      stamps.push_back({"manifest", clock_.elapsed()});
      co_return;
    };
    s.scheduleProfileAutoUpdate = [this] { events.push_back("autoUpdateTimer"); };
    s.listenDeepLinks = [this] { events.push_back("deepLinks"); };
    s.showNotice = [this](QString text) { notices.push_back(text.toStdString()); };
    s.log = [this](const QString& line, models::LogLevel level) {
      logs.push_back({line.toStdString(), level});
    };
    // The routine waits on the same clock that the tests advance, so none of its delays take real
    // time.
    s.clock = &clock_;
    routine_ = std::make_unique<PostStart>(*container_, std::move(s));
    return *routine_;
  }
  int count(const std::string& e) const { return int(std::count(events.begin(), events.end(), e)); }
  // Searching backwards from position 0 can match only at the very start, so this counts the
  // warnings that begin with the prefix.
  int warnings(const std::string& prefix) const {
    return int(std::count_if(logs.begin(), logs.end(), [&](const auto& l) {
      return l.second == models::LogLevel::warning && l.first.rfind(prefix, 0) == 0;
    }));
  }

  // Declared before the routine, which holds a pointer to it, and therefore destroyed after it.
  state::VirtualClock clock_;
  ScriptedPanel panel_;
  state::ProviderContainer* container_ = nullptr;
  std::unique_ptr<PostStart> routine_;
  QString prefsFile_;
  bool storeOpens = true, confirmReset = false, navigatorBuilt = true;
  int initFailures = 0;
  std::chrono::milliseconds profilePass{0};
  std::vector<std::string> events, dialogs, notices;
  // Entries that carry a time are kept apart from events, so that the deferred tasks do not
  // disturb comparisons of the start order.
  std::vector<std::pair<std::string, std::chrono::milliseconds>> stamps;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> synced;
  std::vector<std::pair<std::string, models::LogLevel>> logs;
};

TEST_F(PostStartTest, RunsItsStepsInOrderOnceAndSilentLaunchHidesTheWindow) {
  // Both launch modes must give the same list apart from one entry: the window is hidden in place
  // of being shown, at the same point and before the core starts.
  for (bool silent : {false, true}) {
    events.clear();
    models::AppSettingProps settings;
    settings.silentLaunch = silent;
    settings.autoLaunch = true;
    PostStart& routine = make(settings);
    auto first = routine.onRootFirstFrame();
    const std::vector<std::string> want{"errors", "tray", "autoLaunch on", silent ? "hide" : "show", "initCore",
                                        "battery", "flush", "autoUpdateTimer", "deepLinks"};
    // Compared without moving the clock, so the nine steps may not depend on any delay.
    EXPECT_EQ(events, want) << "silent " << silent;
    EXPECT_TRUE(container_->read(state::initProvider));
    EXPECT_TRUE(routine.postStartDone());
    // The routine's once-flag: a second run does nothing.
    auto again = routine.runPostStartOnce();
    // Both calls together have started the core once in this pass, as events was cleared at its
    // beginning.
    EXPECT_EQ(count("initCore"), 1);
  }
}

TEST_F(PostStartTest, ARootWithoutItsNavigatorEndsTheProcessWithCodeZeroBeforeAnyStartWork) {
  navigatorBuilt = false;
  PostStart& routine = make();
  auto first = routine.onRootFirstFrame();
  // Goes well past the ten seconds after which the deferred tasks run, so a timer armed by mistake
  // would leave a stamp.
  clock_.advance(30s);
  // The exit is the only event: not even the error handler has been installed.
  EXPECT_EQ(events, std::vector<std::string>{"exitProcess 0"});
  EXPECT_FALSE(routine.postStartDone());
  EXPECT_FALSE(container_->read(state::initProvider));
  EXPECT_TRUE(stamps.empty());
}

TEST_F(PostStartTest, ColdStartSyncRetriesOnAFreshPanelSessionAndReportsOnlyTheLastFailure) {
  {
    panel_.failures = 2;
    PostStart& routine = make();
    auto run = routine.onRootFirstFrame();
    // Two failed attempts and the waits after them put the third attempt at 7000 ms. One
    // millisecond earlier nothing may have been synced.
    clock_.advance(6999ms);
    EXPECT_TRUE(synced.empty());
    clock_.advance(1ms);
    ASSERT_EQ(synced.size(), 1u);
    EXPECT_EQ(synced[0].first, 7000ms);
    EXPECT_EQ(synced[0].second, "https://panel.test/s");
    // The second and third attempts start from an invalidated session.
    EXPECT_EQ(panel_.invalidations, (std::vector<int>{1, 2}));
    EXPECT_EQ(panel_.sections, std::vector<account::PanelAccountData>(3, account::PanelAccountData::subscription));
    // Failures that a later attempt makes good are not shown to the user.
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(routine.coldStartAttempts(), 3);
  }
  {
    // Assigned in place, because the services hold the address of this member.
    panel_ = ScriptedPanel{};
    panel_.failures = 3;
    synced.clear();
    PostStart& routine = make();
    auto run = routine.onRootFirstFrame();
    // Far beyond the 7 s at which the third attempt comes, so a fourth would have had time to run,
    // and to succeed.
    clock_.advance(60s);
    EXPECT_TRUE(synced.empty());
    EXPECT_EQ(notices, std::vector<std::string>{"Update failed. Check your network and retry."});
    // The number 3 in the message shows that the last failure was reported, not the first.
    EXPECT_EQ(warnings("Cold-start subscription sync failed: panel unreachable 3"), 1);
  }
}

TEST_F(PostStartTest, AnUnconfiguredPanelIsNotSyncedAndSaysSoOnce) {
  // The panel still answers as signed in and with a subscription, so this flag alone has to stop
  // the sync.
  panel_.configured = false;
  PostStart& routine = make();
  auto run = routine.onRootFirstFrame();
  clock_.advance(1s);
  EXPECT_TRUE(synced.empty());
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& l) { return l.first.find("not configured") != l.first.npos; }),
            1);
}

TEST_F(PostStartTest, DeferredTasksUpdateProfilesAtTenSecondsThenCheckForAnUpdateOnlyWhenAsked) {
  for (bool check : {true, false}) {
    stamps.clear();
    models::AppSettingProps settings;
    settings.autoCheckUpdate = check;
    // A long pass makes the order visible: an update check that did not wait for it would be
    // stamped at 10 s and not at 3 min 10 s.
    profilePass = 3min;
    // The clock runs on from the first pass into the second, so the expected stamps count from
    // here.
    const auto start = clock_.elapsed();
    PostStart& routine = make(settings);
    auto run = routine.onRootFirstFrame();
    clock_.advance(9999ms);
    EXPECT_TRUE(stamps.empty());
    // Brings the total to 4 min 9.999 s, beyond the 3 min 10 s at which the last stamp is due.
    clock_.advance(4min);
    std::vector<std::pair<std::string, std::chrono::milliseconds>> want{{"profiles", start + 10s},
                                                                        {"profiles done", start + 10s + 3min}};
    if (check) want.push_back({"manifest", start + 10s + 3min});
    EXPECT_EQ(stamps, want) << "autoCheckUpdate " << check;
  }
}

TEST_F(PostStartTest, AFailedCoreInitIsShownArmsTheTimersAndTheTasksRunOnceTheCoreComesUp) {
  initFailures = 1;
  PostStart& routine = make();
  auto run = routine.onRootFirstFrame();
  EXPECT_EQ(count("init failure shown"), 1);
  // The timer and the link listener are set up although the core failed, but the start does not
  // count as done.
  EXPECT_EQ(count("autoUpdateTimer"), 1);
  EXPECT_EQ(count("deepLinks"), 1);
  EXPECT_FALSE(container_->read(state::initProvider));
  EXPECT_FALSE(routine.postStartDone());
  // Beyond the ten-second mark: without a core the deferred tasks must not merely be late, they
  // must not start.
  clock_.advance(30s);
  EXPECT_FALSE(routine.startupTasksStarted());
  EXPECT_TRUE(stamps.empty());

  // The core comes up later (reconnect, connect button): it is initialised and the start finishes, once.
  container_->notifier(state::coreStatusProvider)->setState(models::CoreStatus::connected);
  clock_.advance(1ms);
  // The failed call at the start and the one caused by the connection.
  EXPECT_EQ(count("initCore"), 2);
  EXPECT_TRUE(container_->read(state::initProvider));
  EXPECT_TRUE(routine.startupTasksStarted());
  // A later drop and reconnect must not initialise the core or start the tasks again.
  container_->notifier(state::coreStatusProvider)->setState(models::CoreStatus::disconnected);
  container_->notifier(state::coreStatusProvider)->setState(models::CoreStatus::connected);
  // Long enough for a second set of tasks to show as well, had the reconnect started one.
  clock_.advance(20s);
  EXPECT_EQ(count("initCore"), 2);
  EXPECT_EQ(synced.size(), 1u);
  EXPECT_EQ(std::count_if(stamps.begin(), stamps.end(), [](const auto& s) { return s.first == "profiles"; }), 1);
}

TEST_F(PostStartTest, AnUnopenableStoreQuitsAndConfirmSetsTheFileAside) {
  for (bool confirm : {false, true}) {
    events.clear();
    dialogs.clear();
    {
      // The inner block closes the file before the routine may move it.
      QFile f(prefsFile_);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
      f.write("[1,2]");
    }
    // This answer is what makes the routine treat the store as broken; the file itself is needed
    // so that there is something to set aside.
    storeOpens = false;
    confirmReset = confirm;
    PostStart& routine = make();
    auto run = routine.onRootFirstFrame();
    EXPECT_EQ(dialogs, std::vector<std::string>{"tip|The cache is corrupt. Do you want to clear it?"});
    // Counts the exact entry "exit"; an exit with preparation is recorded as "exit prepared" and
    // would not match.
    EXPECT_EQ(count("exit"), 1) << "quits without saving into the broken store";
    EXPECT_EQ(count("initCore"), 0);
    EXPECT_EQ(count("autoUpdateTimer"), 0);
    EXPECT_FALSE(routine.postStartDone());
    // The backup name contains the time in seconds. The virtual clock has not moved since the
    // routine ran, so the same name can be worked out here.
    const QString aside = corruptPreferencesBackupPath(prefsFile_, clock_.now().toSecsSinceEpoch());
    // Exactly one of the two files exists: the original if the user declined, the copy set aside
    // if they agreed.
    EXPECT_EQ(QFile::exists(prefsFile_), !confirm);
    EXPECT_EQ(QFile::exists(aside), confirm);
    QFile::remove(aside);
  }
}

// The exit.

class ExitTest : public state::testing::StateTest {
 protected:
  // All services write into one list, so a test can check the order across them. The steps for the
  // core and for destroying the window also carry the virtual time in milliseconds, which shows
  // how long the exit was held up.
  void SetUp() override {
    StateTest::SetUp();
    container_ = &startup();
    notifier_ = container_->notifier(state::systemActionProvider);
    state::ExitServices s;
    s.saveConfigNow = [this]() -> QCoro::Task<state::ExitServices::Save> {
      steps.push_back("save");
      // An hour is far beyond the exit's limit of 8 s, so to the exit this is a save that never
      // answers.
      if (saveHangs) co_await clock_.sleep(1h);
      if (saveFails) throw std::runtime_error("disk gone");
      // A storage failure is returned as a value, while other failures arrive as exceptions.
      co_return storageFailure ? state::ExitServices::Save::storageFailure : state::ExitServices::Save::saved;
    };
    s.showSaveFailedNotice = [this] { steps.push_back("save notice"); };
    s.cancelPendingPreferencesSave = [this] { steps.push_back("cancel save"); };
    s.hideMainWindow = [this]() -> QCoro::Task<void> {
      steps.push_back("hide");
      co_return;
    };
    s.stopSystemProxy = [this]() -> QCoro::Task<bool> {
      steps.push_back("stop proxy");
      if (proxySilent) co_await clock_.sleep(1h);
      co_return true;
    };
    s.destroyTray = [this] { steps.push_back("tray gone"); };
    s.shutdownCore = [this]() -> QCoro::Task<bool> {
      steps.push_back("core " + std::to_string(clock_.elapsed().count()));
      co_return true;
    };
    s.destroyMainWindow = [this] { steps.push_back("destroy " + std::to_string(clock_.elapsed().count())); };
    s.log = [this](const QString& line, models::LogLevel) { steps.push_back("log " + line.toStdString()); };
    s.clock = &clock_;
    notifier_->setExitServices(std::move(s));
  }
  void TearDown() override {
    // Ends the hour-long sleeps of fakes that never answered, so that no coroutine is still
    // suspended when the fixture goes.
    clock_.advance(24h);
    StateTest::TearDown();
  }

  // The flag is set when exitApp() returns, which it also does after a cancelled exit. It
  // therefore says that the call is over, not that the application has quit; the steps tell that.
  QCoro::Task<void> exit(bool& done, bool prepare = true) {
    co_await notifier_->exitApp(prepare);
    done = true;
  }

  state::VirtualClock clock_;
  state::ProviderContainer* container_ = nullptr;
  std::shared_ptr<state::SystemActionNotifier> notifier_;
  bool saveHangs = false, saveFails = false, storageFailure = false, proxySilent = false;
  std::vector<std::string> steps;
};

TEST_F(ExitTest, TwoExitsShareOneSequenceThatEndsWithTheLogLineAndTheWindow) {
  bool a = false, b = false;
  auto first = exit(a);
  auto second = exit(b);
  // The clock is not moved, so both calls must finish without a wait. The second adds no step of
  // its own to the list.
  EXPECT_TRUE(a && b);
  const std::vector<std::string> want{"save",      "cancel save", "hide",     "stop proxy",
                                      "tray gone", "core 0",      "log exit", "destroy 0"};
  EXPECT_EQ(steps, want);
  EXPECT_TRUE(notifier_->exitBegun());
}

TEST_F(ExitTest, ASilentProxyChannelCostsEightSecondsAndTheRestStillRuns) {
  proxySilent = true;
  bool done = false;
  // Without preparation the save is skipped, so the list begins with cancelling the pending one.
  auto run = exit(done, false);
  // The tray icon is already gone while the proxy has yet to answer, so the user does not see it
  // linger for those seconds.
  EXPECT_EQ(steps, (std::vector<std::string>{"cancel save", "hide", "stop proxy", "tray gone"}));
  clock_.advance(7999ms);
  EXPECT_FALSE(done);
  clock_.advance(1ms);
  ASSERT_TRUE(done);
  // Four steps came before the wait, and the last four are what followed it.
  const std::vector<std::string> tail(steps.end() - 4, steps.end());
  // The core is shut down at 8000 ms, only after the proxy has been given up, and the window goes
  // in the same instant.
  EXPECT_EQ(tail, (std::vector<std::string>{"log StopProxy at exit failed: no answer within 8 s", "core 8000",
                                            "log exit", "destroy 8000"}));
}

TEST_F(ExitTest, AFailedSaveKeepsTheApplicationRunningAndTheNextExitStartsAfresh) {
  // Past the save's limit: the notice, nothing torn down.
  saveHangs = true;
  bool done = false;
  auto hung = exit(done);
  // Exactly the limit: the save is given up at this point, although the fake would go on sleeping
  // for an hour.
  clock_.advance(8s);
  EXPECT_TRUE(done);
  EXPECT_EQ(steps, (std::vector<std::string>{"save", "log exit cancelled: the settings were not saved within 8 s",
                                             "save notice"}));
  // Has to be false again, or the next request would join the cancelled exit and never save or
  // quit.
  EXPECT_FALSE(notifier_->exitBegun());
  // A StorageFailure has shown its own notice already.
  saveHangs = false;
  storageFailure = true;
  steps.clear();
  auto refused = exit(done);
  // Stops after the save without adding a second notice, and again nothing is torn down.
  EXPECT_EQ(steps, std::vector<std::string>{"save"});
  // Once the store works again the exit goes through.
  storageFailure = false;
  steps.clear();
  bool quit = false;
  auto ok = exit(quit);
  EXPECT_TRUE(quit);
  // The time is still 8000 ms because only the hung save used any; this exit ran through without
  // waiting.
  EXPECT_EQ(steps.back(), "destroy 8000");
}

}  // namespace
}  // namespace tarvolen::shell
