// The TUN switch with its snapshot and restore and the core's parameter update with the device check, against the
// scripted core on the virtual clock; the desktop's proxy is the recording fake.
#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/actions/tun_switch_actions.h"
#include "app/state/logger/app_logger.h"
#include "tests/app/core_link/actions/connect_test_support.h"
#include "tests/app/state/listeners/fake_native_proxy.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::optional<bool> value;
  std::optional<corelink::CoreFailure> failure;
  // A call ends with a value or with a failure; neither means it is still running. A false value
  // counts as ended, since the test is on the optional and not on what it holds.
  bool done() const { return value || failure; }
};

// The task is already running when it is passed in. Taking it by value keeps it alive inside this
// coroutine until it ends, and the outcome must live as long.
QCoro::Task<void> into(QCoro::Task<bool> task, Outcome& out) {
  try {
    out.value = co_await std::move(task);
  } catch (const corelink::CoreFailure& f) {
    out.failure = f;
  }
}

class TunSwitchTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    models::Config config;
    config.networkProps = config.networkProps.copyWith([](models::NetworkProps& n) {
      n.systemProxy = false;
      n.bypassDomain = models::List<std::string>{"localhost"};
    });
    startup(config);
    connectAndInit();
    addCurrentProfile();
    core_.set("closeConnections", Answer{"true"});
    // Update requests are accepted at once unless a test sets a slower or refusing reply.
    core_.set("updateConfig", text(""));
    applier_ = std::make_unique<NativeProxyApplier>(
        native_.start(), native_.stop(),
        [this](bool s) { container_->notifier(realSystemProxyEnableProvider)->setState(s); });
    // Both action objects are built with empty hooks; connectTunSwitch gets them once both exist
    // and joins them to each other and to the container.
    proxy_ = std::make_unique<SystemProxyActions>(*container_, *applier_, clock_, AppLogger::instance(),
                                                  SystemProxyActions::RequestTun{}, SystemProxyActions::RefreshTun{});
    auto setup = notifier(setupActionProvider);
    SystemProxyActions::ConnectionHooks connection;
    // The core is connected by the lines above, so there is nothing to wait for. Polling goes to
    // the real set-up actions, so the run state in the container follows a connect or disconnect
    // made by the switch.
    connection.ensureCoreConnected = []() -> QCoro::Task<void> { co_return; };
    connection.syncTrafficPolling = [setup](bool running) { return setup->syncTrafficPolling(running); };
    proxy_->setConnectionHooks(std::move(connection));
    tun_ = std::make_unique<TunSwitchActions>(*container_, AppLogger::instance(), TunSwitchActions::Hooks{});
    connectTunSwitch(*tun_, *proxy_, *container_);
  }
  // Taken down from the outside in: the switch is joined to the proxy actions, and those refer to
  // the applier. The long advance and the drain let open waits end before the applier goes.
  void TearDown() override {
    tun_.reset();
    proxy_.reset();
    clock_.advance(48h);
    drainEvents();
    applier_.reset();
    ConnectTest::TearDown();
  }
  // Lets virtual time run while the task waits on it (restarts and retries sleep on the app clock).
  void finish(const Outcome& out) {
    // The clock moves in steps of 50 ms so that work woken by one sleep can run before the next
    // falls due. After 20 s of virtual time it stands still, and only the limit of waitUntil
    // remains.
    auto waited = 0ms;
    ASSERT_TRUE(waitUntil([&] {
      if (waited < 20s) {
        clock_.advance(50ms);
        waited += 50ms;
      }
      return out.done();
    }));
  }
  void startConnection() {
    auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
    run(start);
    clock_.advance(1ms);
  }
  std::string proxyOn() {
    return "start " + std::to_string(container_->read(patchVexloConfigProvider).mixedPort) + " localhost";
  }
  bool tunSetting() { return container_->read(patchVexloConfigProvider).tun.enable; }
  // Reads the TUN flag from the last update sent, whose data is JSON text inside the request. At
  // least one update must have been sent before.
  bool sentTun() {
    return json::parse(std::string(core_.lastRequest("updateConfig").at("data").as_string())).at("tun").at("enable").as_bool();
  }

  FakeNativeProxy native_{clock_};
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyActions> proxy_;
  std::unique_ptr<TunSwitchActions> tun_;
};

TEST_F(TunSwitchTest, OnWhileDisconnectedConnectsWithTheProxyFirstThenTheCoreTakesIt) {
  controller_->elevated = true;
  // The reply takes 1 s and waitUntil does not move the clock, so the switch stands still between
  // sending the update and getting its answer. The state reached by then can be checked there.
  core_.set("updateConfig", Answer{"\"\"", 0, true, 1s});
  const auto checks = container_->read(checkIpNumProvider);
  Outcome on;
  auto t = into(tun_->setTunEnabled(true), on);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  // The connection and the desktop's proxy came first.
  EXPECT_TRUE(container_->read(isStartProvider));
  EXPECT_TRUE(container_->read(networkSettingProvider).systemProxy);
  EXPECT_EQ(native_.calls, std::vector<std::string>{proxyOn()});
  EXPECT_TRUE(sentTun());
  // The device is reported as on only now. Had it been on from the start, the check after the
  // update would prove nothing.
  core_.set("getTunStatus", Answer{"true"});
  finish(on);
  EXPECT_EQ(on.value, true);
  EXPECT_TRUE(tunSetting());
  // A switch that worked is also remembered as the choice for the next connection, and one new IP
  // check is asked for, since the way out has changed.
  EXPECT_EQ(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(true));
  EXPECT_EQ(container_->read(checkIpNumProvider), checks + 1);
}

TEST_F(TunSwitchTest, ADeviceThatStaysOffFailsAndPutsEverythingBack) {
  controller_->elevated = true;
  Outcome on;
  auto t = into(tun_->setTunEnabled(true), on);
  // The core accepts the update, but its device status is left at the scripted default and does
  // not turn on. An accepted update alone is not success: the device decides.
  finish(on);
  ASSERT_TRUE(on.failure);
  EXPECT_EQ(on.failure->kind(), models::CoreFailureStage::tunNotActive);
  EXPECT_TRUE(on.failure->message().isEmpty());
  EXPECT_FALSE(tunSetting());
  EXPECT_FALSE(container_->read(networkSettingProvider).tunEnabledOnConnect.value_or(false)) << "not stored";
  // The connection the switch started is stopped again and the desktop's proxy cleared.
  EXPECT_FALSE(container_->read(isStartProvider));
  EXPECT_FALSE(container_->read(networkSettingProvider).systemProxy);
  // The proxy was off before the switch turned it on, so undoing the switch clears it with a
  // "stop".
  EXPECT_EQ(native_.calls, (std::vector<std::string>{proxyOn(), "stop"}));

  // Off while it stays on: tunStillActive, the setting back on.
  startConnection();
  container_->notifier(patchVexloConfigProvider)->updateStateIfChanged([](const models::PatchVexloConfig& p) {
    return p.copyWith([](models::PatchVexloConfig& n) { n.tun.enable = true; });
  });
  // The reverse case: the setting is on and the device goes on reporting active after the core has
  // accepted the switch-off.
  core_.set("getTunStatus", Answer{"true"});
  Outcome off;
  auto t2 = into(tun_->setTunEnabled(false), off);
  finish(off);
  ASSERT_TRUE(off.failure);
  EXPECT_EQ(off.failure->kind(), models::CoreFailureStage::tunStillActive);
  EXPECT_TRUE(tunSetting());
  // This connection was running before the switch was used, so the rollback leaves it alone. In
  // the first half the switch had started it and had to stop it.
  EXPECT_TRUE(container_->read(isStartProvider));
}

TEST_F(TunSwitchTest, RequestsDuringAnApplyShareItOrLoseToIt) {
  controller_->elevated = true;
  core_.set("updateConfig", Answer{"\"\"", 0, true, 1s});
  core_.set("getTunStatus", Answer{"true"});
  // true, false, true while true is applied: one apply, the false waiter was superseded.
  Outcome first, second, third;
  auto t1 = into(tun_->setTunEnabled(true), first);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  // Both requests arrive while the first update waits for its reply. The last wish is true again
  // and equals what is being applied, so no further update is needed. The third caller shares the
  // result, and the second gets false because its wish was replaced.
  auto t2 = into(tun_->setTunEnabled(false), second);
  auto t3 = into(tun_->setTunEnabled(true), third);
  finish(first);
  finish(second);
  finish(third);
  EXPECT_EQ(first.value, true);
  EXPECT_EQ(second.value, false);
  EXPECT_EQ(third.value, true);
  EXPECT_EQ(core_.count("updateConfig"), 1u);
  EXPECT_TRUE(sentTun());
  EXPECT_TRUE(tunSetting());

  // Then false: a second apply, in force.
  core_.set("getTunStatus", Answer{"false"});
  Outcome off;
  auto t4 = into(tun_->setTunEnabled(false), off);
  finish(off);
  EXPECT_EQ(off.value, true);
  EXPECT_EQ(core_.count("updateConfig"), 2u);
  EXPECT_FALSE(tunSetting());
}

TEST_F(TunSwitchTest, ARefusedUpdateRestartsTheCoreAndTheDeviceDecides) {
  startConnection();
  // The fake answers at once, so this call has already finished and its task need not be kept. The
  // test then begins with both connection and proxy on, and neither has to be started by the
  // switch.
  proxy_->applySystemProxy(true);
  controller_->elevated = true;
  // The core refuses the update, which does not end the attempt: the core is restarted, and the
  // device is looked at afterwards.
  core_.set("updateConfig", text("apply runtime config: no device"));
  core_.set("getTunStatus", Answer{"false"});
  const std::size_t starts = starts_.privileged.size();
  Outcome on;
  auto t = into(tun_->applyTunState(true), on);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  // The device comes up only after the refusal, so the true result has to come from the check
  // after the restart.
  core_.set("getTunStatus", Answer{"true"});
  finish(on);
  EXPECT_EQ(on.value, true);
  ASSERT_EQ(starts_.privileged.size(), starts + 1);
  EXPECT_TRUE(starts_.privileged.back()) << "restarted elevated for TUN";
}

TEST_F(TunSwitchTest, WithoutRightsTheCoreRestartsElevatedAndIsOnlyVerified) {
  startConnection();
  proxy_->applySystemProxy(true);
  // Without rights an update could not create the device, so none is sent. The core is restarted
  // with privilege first and then only the device status is checked.
  controller_->elevated = false;
  const std::size_t starts = starts_.privileged.size();
  Outcome on;
  auto t = into(tun_->applyTunState(true), on);
  ASSERT_TRUE(waitUntil([&] { return starts_.privileged.size() == starts + 1; }));
  // Set after the restart has begun, so that the status read before it still says off and the
  // restart is really needed.
  core_.set("getTunStatus", Answer{"true"});
  finish(on);
  EXPECT_EQ(on.value, true);
  EXPECT_TRUE(starts_.privileged.back());
  EXPECT_EQ(core_.count("updateConfig"), 0u);
}

TEST_F(TunSwitchTest, UpdateRunsOnceInitialisedAndAFullReapplyDropsConnections) {
  // Before initialisation the update is skipped, yet it reports true: there is nothing to bring
  // into line, and the caller should not see an error.
  container_->notifier(initProvider)->setState(false);
  Outcome early;
  auto t0 = into(tun_->updateCoreConfig(), early);
  EXPECT_EQ(early.value, true);
  EXPECT_EQ(core_.count("updateConfig"), 0u);

  // Not connected, but initialised: the core still takes the parameters.
  container_->notifier(initProvider)->setState(true);
  Outcome plain;
  auto t1 = into(tun_->updateCoreConfig(), plain);
  finish(plain);
  EXPECT_EQ(plain.value, true);
  EXPECT_EQ(core_.count("updateConfig"), 1u);

  // The next update is turned into a complete set-up that also closes the open connections. It
  // clears the mark when done and sends no parameter update, so that count stays at 1 from the
  // plain call.
  tun_->requestFullReapply();
  const std::size_t setups = core_.count("setupConfig");
  Outcome full;
  auto t2 = into(tun_->updateCoreConfig(), full);
  finish(full);
  EXPECT_EQ(full.value, true);
  EXPECT_FALSE(tun_->pendingFullReapply());
  EXPECT_EQ(core_.count("setupConfig"), setups + 1);
  EXPECT_EQ(core_.count("closeConnections"), 1u);
  EXPECT_EQ(core_.count("updateConfig"), 1u);

  // A reported failure gives false; an unreported one is thrown.
  core_.set("getTunStatus", Answer{"true"});
  Outcome reported, thrown;
  auto t3 = into(tun_->updateCoreConfig(true), reported);
  finish(reported);
  EXPECT_EQ(reported.value, false);
  auto t4 = into(tun_->updateCoreConfig(false), thrown);
  finish(thrown);
  ASSERT_TRUE(thrown.failure);
  EXPECT_EQ(thrown.failure->kind(), models::CoreFailureStage::tunStillActive);
}

TEST_F(TunSwitchTest, TheShellsRequestSeedsTheOnConnectChoiceButStoresNothingElse) {
  container_->notifier(patchVexloConfigProvider)->updateStateIfChanged([](const models::PatchVexloConfig& p) {
    return p.copyWith([](models::PatchVexloConfig& n) { n.tun.enable = true; });
  });
  // An empty choice means that none has been stored yet. Only then is it filled, from the TUN
  // setting in force, which is on here.
  container_->notifier(networkSettingProvider)->updateStateIfChanged([](const models::NetworkProps& n) {
    return n.copyWith([](models::NetworkProps& c) { c.tunEnabledOnConnect = std::nullopt; });
  });
  ASSERT_FALSE(container_->read(networkSettingProvider).tunEnabledOnConnect);
  core_.set("getTunStatus", Answer{"true"});
  Outcome kept;
  auto t = into(tun_->requestTunEnabled(true), kept);
  finish(kept);
  EXPECT_EQ(kept.value, true) << "already in force: nothing to switch";
  EXPECT_EQ(core_.count("updateConfig"), 0u);
  EXPECT_EQ(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(true)) << "seeded";

  // The slow reply leaves room to turn the device off between the request and its check.
  core_.set("updateConfig", Answer{"\"\"", 0, true, 1s});
  Outcome off;
  auto t2 = into(tun_->requestTunEnabled(false), off);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  core_.set("getTunStatus", Answer{"false"});
  finish(off);
  EXPECT_EQ(off.value, true);
  EXPECT_FALSE(tunSetting());
  // Here the shell's request differs from setTunEnabled: TUN goes off for now, but the stored
  // choice for the next connection stays true.
  EXPECT_EQ(container_->read(networkSettingProvider).tunEnabledOnConnect, std::optional<bool>(true)) << "not stored";
}

TEST_F(TunSwitchTest, ScheduledUpdatesRunOnce600msAfterTheLastAndKeepAFullReapplyAsked) {
  const std::size_t setups = core_.count("setupConfig");
  // The second call at 300 ms starts the 600 ms again, so the update is due at 900 ms. At 899 ms
  // nothing has been sent.
  tun_->scheduleCoreConfigUpdate(true);
  clock_.advance(300ms);
  // This false does not take back the full reapply asked for before. The one run that follows is
  // therefore a set-up with the connections closed, and no parameter update.
  tun_->scheduleCoreConfigUpdate(false);
  clock_.advance(599ms);
  drainEvents();
  EXPECT_EQ(core_.count("setupConfig"), setups);
  clock_.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return core_.count("closeConnections") == 1; }));
  EXPECT_EQ(core_.count("setupConfig"), setups + 1);
  EXPECT_EQ(core_.count("updateConfig"), 0u);

  // The earlier wish for a full reapply is used up, so this one sends a plain update, with TUN off
  // as in the settings.
  tun_->scheduleCoreConfigUpdate();
  clock_.advance(600ms);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  EXPECT_FALSE(sentTun());
}

}  // namespace
}  // namespace tarvolen::state::testing
