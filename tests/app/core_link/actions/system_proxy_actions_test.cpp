/*
 * Drives the system proxy switch, the quick connection built on it and the tray's copy command
 * against a fake desktop proxy on a virtual clock. The switch stores the setting, works out what
 * the desktop should get from the run state, and sends it through the applier to the fake, which
 * records each call as text. Small wrapper coroutines turn a result or a CoreFailure into plain
 * variables, so a test can also look at a call that is still waiting and then move the clock to
 * let it go on. TUN and the core link are hooks that the fixtures answer and record. The actions
 * hold references to the container, the applier and the clock, which must therefore outlive them.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core_link/actions/system_proxy_actions.h"
#include "app/core_link/core_failure.h"
#include "app/state/global/global_app_state.h"
#include "app/state/listeners/tray_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "tests/app/state/listeners/fake_native_proxy.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

// What a call gave: a value, a CoreFailure (kind and message) or nothing yet.
struct ApplyOutcome {
  std::optional<bool> value;
  std::optional<corelink::CoreFailure> failure;
};

// The coroutine runs at once up to its first real wait, so with an immediate answer the outcome is
// filled when this returns. It writes through the reference, so the outcome must live until the
// call has ended. Exceptions other than CoreFailure stay in the task.
QCoro::Task<void> applyInto(SystemProxyActions& actions, bool enable, SystemProxyActions::ApplyOptions options,
                            ApplyOutcome& out) {
  try {
    out.value = co_await actions.applySystemProxy(enable, std::move(options));
  } catch (const corelink::CoreFailure& f) {
    out.failure = f;
  }
}

class SystemProxyActionsTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    // The setting starts off, and the port and the bypass list are fixed, which is why a switch-on
    // shows up in the fake as "start 7890 localhost".
    models::Config config;
    config.networkProps = config.networkProps.copyWith([](models::NetworkProps& n) {
      n.systemProxy = false;
      n.bypassDomain = models::List<std::string>{"localhost"};
    });
    config.patchVexloConfig = config.patchVexloConfig.copyWith([](models::PatchVexloConfig& p) { p.mixedPort = 7890; });
    container_ = &startup(config);
    logger_.setConsole([this](const QString& l) { lines_.push_back(l.toStdString()); });
    // The applier reports the desktop's state through this callback, kept apart from the stored
    // setting: the provider tells what is in force, the setting what was asked for.
    applier_ = std::make_unique<NativeProxyApplier>(
        native_.start(), native_.stop(),
        [this](bool s) { container_->notifier(realSystemProxyEnableProvider)->setState(s); });
    actions_ = std::make_unique<SystemProxyActions>(
        *container_, *applier_, clock_, logger_,
        [this](bool enable) -> QCoro::Task<bool> {
          tunRequests_.push_back(enable);
          co_return tunAnswer_;
        },
        [this]() -> QCoro::Task<bool> { co_return tunActive_; });
  }
  // The actions go first, since they refer to the applier. Moving the clock far ahead then ends
  // waits that are still open, such as those of a hanging call, while the applier and the fake
  // still exist.
  void TearDown() override {
    actions_.reset();
    clock_.advance(48h);
    applier_.reset();
    StateTest::TearDown();
  }
  // A run time of 0 already means connected; only an empty one means not connected.
  void connect(bool running) {
    container_->notifier(runTimeProvider)->setState(running ? std::optional<std::int64_t>(0) : std::nullopt);
  }
  bool setting() { return container_->read(networkSettingProvider).systemProxy; }
  // Finds the text anywhere in a logged line, not only at its start. The tests depend on that,
  // because the key in front is masked.
  bool logged(const std::string& prefix) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(prefix) != l.npos; });
  }

  // The clock is declared before the logger and the fake, which take it when they are built, and
  // so it is also destroyed after them.
  VirtualClock clock_;
  AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  testing::FakeNativeProxy native_{clock_};
  ProviderContainer* container_ = nullptr;
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyActions> actions_;
  std::vector<bool> tunRequests_;
  bool tunAnswer_ = true;
  bool tunActive_ = false;
};

TEST_F(SystemProxyActionsTest, OnWhileNotConnectedStoresTheSettingAndClearsTheDesktop) {
  ApplyOutcome out;
  auto t = applyInto(*actions_, true, {}, out);
  EXPECT_EQ(out.value, true);
  EXPECT_TRUE(setting());
  // Without a connection nothing listens on the mixed port. Pointing the desktop at it would cut
  // off its traffic, so the setting is stored and the desktop is cleared instead.
  EXPECT_EQ(native_.calls, std::vector<std::string>{"stop"});
  // Connected: the desktop points at the mixed port; off again clears it.
  connect(true);
  ApplyOutcome on, off;
  auto t2 = applyInto(*actions_, true, {}, on);
  EXPECT_EQ(on.value, true);
  EXPECT_EQ(native_.calls.back(), "start 7890 localhost");
  EXPECT_TRUE(container_->read(realSystemProxyEnableProvider));
  auto t3 = applyInto(*actions_, false, {}, off);
  EXPECT_EQ(off.value, true);
  EXPECT_FALSE(setting());
  EXPECT_EQ(native_.calls.back(), "stop");
  EXPECT_TRUE(tunRequests_.empty());
}

TEST_F(SystemProxyActionsTest, ANewerCallOvertakesAnOlderOneAndBothRequestsRunInOrder) {
  connect(true);
  // Each desktop call now takes 100 ms, which leaves the first request open when the second
  // arrives. The second has to wait for it and ends at 200 ms.
  native_.delay = 100ms;
  ApplyOutcome first, second;
  auto t1 = applyInto(*actions_, true, {}, first);
  auto t2 = applyInto(*actions_, false, {}, second);
  clock_.advance(100ms);
  // The first request did reach the desktop, yet its caller gets false because a newer call had
  // taken over. Running both in order makes the desktop end in the state asked for last.
  EXPECT_EQ(first.value, false);
  clock_.advance(100ms);
  EXPECT_EQ(second.value, true);
  EXPECT_FALSE(setting());
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"start 7890 localhost", "stop"}));
}

TEST_F(SystemProxyActionsTest, AnUnconfirmedChangeRollsBackAndAHangingOneFailsAfterEightSeconds) {
  connect(true);
  // The desktop answers, but does not confirm the change. That gives false and no CoreFailure; the
  // old setting returns and a "stop" undoes the attempt on the desktop.
  native_.answer = std::optional<bool>(false);
  ApplyOutcome refused;
  auto t1 = applyInto(*actions_, true, {}, refused);
  EXPECT_EQ(refused.value, false);
  EXPECT_FALSE(refused.failure);
  EXPECT_FALSE(setting()) << "the previous setting is back";
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"start 7890 localhost", "stop"}));

  native_.answer = std::optional<bool>(true);
  // From here the fake gives no answer, so only the time limit of 8 s can end the wait. At 7999 ms
  // nothing is logged yet; 1 ms later it is.
  native_.hang = true;
  ApplyOutcome hanging;
  auto t2 = applyInto(*actions_, true, {}, hanging);
  clock_.advance(7999ms);
  EXPECT_FALSE(logged("elapsedMs="));

  clock_.advance(1ms);
  // The log's redaction masks the dotted key itself ("***: enabled=..."), so the rest is what shows.
  EXPECT_TRUE(logged(": enabled=true elapsedMs=8000 revision=2 error=no answer within 8 s"));
  EXPECT_FALSE(setting()) << "the previous setting is back at once";
  // The rollback is queued behind the hanging call; the caller learns the failure once its wait ends too.
  EXPECT_FALSE(hanging.value || hanging.failure);
  // The rollback has a limit of 8 s of its own, so the caller waits 16 s in all. The failure it
  // then gets names the first error, not the rollback's.
  clock_.advance(8s);
  ASSERT_TRUE(hanging.failure);
  EXPECT_EQ(hanging.failure->kind(), models::CoreFailureStage::quickConnection);
  EXPECT_EQ(hanging.failure->message().toStdString(), "System proxy update failed: no answer within 8 s");
  EXPECT_TRUE(logged(": enabled=false revision=2 error=no answer within 8 s"));
  // Two calls come from the refused attempt and one is the hanging start. The rollback's stop was
  // still queued behind it and did not reach the fake.
  EXPECT_EQ(native_.calls.size(), 3u);
}

TEST_F(SystemProxyActionsTest, TunGoesOffFirstAndComesBackAfterTheProxy) {
  connect(true);
  container_->notifier(patchVexloConfigProvider)->updateStateIfChanged([](const models::PatchVexloConfig& p) {
    return p.copyWith([](models::PatchVexloConfig& n) { n.tun.enable = true; });
  });
  // Off: TUN is switched off first; when that fails the proxy stays as it was.
  tunAnswer_ = false;
  ApplyOutcome off;
  auto t1 = applyInto(*actions_, false, {}, off);
  EXPECT_EQ(off.value, false);
  EXPECT_EQ(tunRequests_, std::vector<bool>{false});
  // The order matters when switching off: the proxy is touched only after TUN is really off, so a
  // failure there leaves nothing half done.
  EXPECT_TRUE(native_.calls.empty());

  // On: TUN is wanted and not active, and the core does not take it.
  ApplyOutcome on;
  auto t2 = applyInto(*actions_, true, {}, on);
  ASSERT_TRUE(on.failure);
  EXPECT_EQ(on.failure->kind(), models::CoreFailureStage::tunNotActive);
  EXPECT_EQ(tunRequests_, (std::vector<bool>{false, true}));
  EXPECT_FALSE(setting()) << "rolled back";
  // The proxy was set before TUN was asked for, so the failed TUN request has to take it back with
  // a "stop".
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"start 7890 localhost", "stop"}));

  // Active already: no request.
  tunActive_ = true;
  ApplyOutcome again;
  auto t3 = applyInto(*actions_, true, {}, again);
  EXPECT_EQ(again.value, true);
  EXPECT_EQ(tunRequests_.size(), 2u);
}

TEST_F(SystemProxyActionsTest, AFalsePreconditionChangesNothing) {
  ApplyOutcome out;
  SystemProxyActions::ApplyOptions options;
  options.precondition = [] { return false; };
  auto t = applyInto(*actions_, true, options, out);
  EXPECT_EQ(out.value, false);
  EXPECT_FALSE(setting());
  // The revision stays at 0: a call turned away by its precondition does not count as a newer one
  // that overtakes others.
  EXPECT_EQ(actions_->revision(), 0);
  EXPECT_TRUE(native_.calls.empty());
}

}  // namespace
}  // namespace tarvolen::state

namespace tarvolen::state {
namespace {

// applyQuickConnection gives no value, so returning without an exception is its success. Neither
// variable is cleared here; a test that uses the failure again must reset it first.
QCoro::Task<void> connectInto(SystemProxyActions& actions, bool enable, std::optional<bool>& done,
                              std::optional<corelink::CoreFailure>& failure) {
  try {
    co_await actions.applyQuickConnection(enable);
    done = true;
  } catch (const corelink::CoreFailure& f) {
    failure = f;
  }
}

// The core link's part: each step is recorded; polling on or off moves the connection's run state.
class QuickConnectionTest : public SystemProxyActionsTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since it creates the actions that the hooks are given to.
    SystemProxyActionsTest::SetUp();
    SystemProxyActions::ConnectionHooks hooks;
    hooks.ensureCoreConnected = [this]() -> QCoro::Task<void> {
      steps_.push_back("ensureCoreConnected");
      // The step is recorded before the throw, so the list shows that the core was asked even when
      // it stays down.
      if (coreDown_) throw corelink::CoreFailure(models::CoreFailureStage::quickConnection, "Core did not become connected");
      co_return;
    };
    hooks.syncTrafficPolling = [this](bool running) -> QCoro::Task<void> {
      steps_.push_back(running ? "startListener" : "stopListener");
      // The proxy step reads the run state. If it were not moved here, the desktop would get a
      // "stop" on connecting, as it does in the test without a connection.
      connect(running);
      co_return;
    };
    actions_->setConnectionHooks(hooks);
  }
  std::vector<std::string> steps_;
  bool coreDown_ = false;
};

TEST_F(QuickConnectionTest, ConnectStartsBeforeTheProxyAndDisconnectClearsItFirst) {
  std::optional<bool> done;
  std::optional<corelink::CoreFailure> failure;
  auto t1 = connectInto(*actions_, true, done, failure);
  EXPECT_EQ(done, true);
  EXPECT_EQ(steps_, (std::vector<std::string>{"ensureCoreConnected", "startListener"}));
  // The steps and the desktop calls are in two separate lists, so this line carries the proof of
  // order: a "start" is sent only when the connection is already running at that moment.
  EXPECT_EQ(native_.calls, std::vector<std::string>{"start 7890 localhost"});
  EXPECT_TRUE(setting());

  std::optional<bool> off;
  auto t2 = connectInto(*actions_, false, off, failure);
  EXPECT_EQ(off, true);
  EXPECT_EQ(native_.calls.back(), "stop");
  EXPECT_EQ(steps_.back(), "stopListener");
  EXPECT_FALSE(setting());
  EXPECT_FALSE(failure);
}

TEST_F(QuickConnectionTest, AFailedConnectPutsTheConnectionAndSettingBack) {
  // The core never connects: nothing else is touched.
  coreDown_ = true;
  std::optional<bool> done;
  std::optional<corelink::CoreFailure> failure;
  auto t1 = connectInto(*actions_, true, done, failure);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message().toStdString(), "Core did not become connected");
  EXPECT_EQ(steps_, std::vector<std::string>{"ensureCoreConnected"});

  // The desktop refuses the proxy: the connection stops again and the setting is back.
  coreDown_ = false;
  native_.answer = std::optional<bool>(false);
  // The failure from the first half is still set, and would otherwise make the next assertion pass
  // by itself.
  failure.reset();
  auto t2 = connectInto(*actions_, true, done, failure);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), models::CoreFailureStage::quickConnection);
  // The proxy switch reports a refusal as false, not as an exception. The quick connection turns
  // that into a failure with the bare message; the part after a colon appears only when there is
  // an error to name.
  EXPECT_EQ(failure->message().toStdString(), "System proxy update failed");
  EXPECT_EQ(steps_.back(), "stopListener");
  EXPECT_FALSE(container_->read(isStartProvider));
  EXPECT_FALSE(setting());
}

TEST_F(SystemProxyActionsTest, CopyingTheProxyCommandUsesTheChosenShellAndTheTraysPort) {
  using models::ProxyEnvironmentType;
  std::vector<QString> notices;
  // The notices come from a shared object that outlives this test. The connection ends with the
  // receiver, which is declared after the list and so is destroyed before it.
  QObject receiver;
  QObject::connect(&GlobalAppState::instance(), &GlobalAppState::noticeRequested, &receiver,
                   [&](const QString& text, const auto&, bool) { notices.push_back(text); });
  struct Case {
    std::optional<ProxyEnvironmentType> chosen;
    bool mountedAfter;
    bool copied;
  };
  // Only the first case may copy. In the second the user picks no shell; in the third a shell is
  // picked, but the caller is gone by the time the choice returns.
  const Case cases[] = {{ProxyEnvironmentType::fish, true, true},
                        {std::nullopt, true, false},
                        {ProxyEnvironmentType::bash, false, false}};
  for (const Case& c : cases) {
    notices.clear();
    std::vector<QString> clipboard;
    QString title;
    std::vector<ProxyEnvironmentType> offered;
    bool mounted = true;
    ProxyEnvCopy copy;
    copy.chooseShell = [&](QString t, std::vector<ProxyEnvironmentType> shells)
        -> QCoro::Task<std::optional<ProxyEnvironmentType>> {
      title = t;
      offered = shells;
      // The state changes while the choice is open, so the check has to come after the wait; one
      // made before it would still see true.
      mounted = c.mountedAfter;
      co_return c.chosen;
    };
    copy.setClipboard = [&](QString text) -> QCoro::Task<void> {
      clipboard.push_back(text);
      co_return;
    };
    copy.mounted = [&] { return mounted; };
    QCoro::waitFor(copyProxyEnvCommand(*container_, std::move(copy)));
    EXPECT_EQ(title, QStringLiteral("Copying environment variables"));
    EXPECT_EQ(offered, (std::vector<ProxyEnvironmentType>{ProxyEnvironmentType::bash, ProxyEnvironmentType::fish,
                                                          ProxyEnvironmentType::nushell, ProxyEnvironmentType::cmd,
                                                          ProxyEnvironmentType::powershell}));
    if (c.copied) {
      ASSERT_EQ(clipboard.size(), 1u);
      // The expected text is built from the tray's own port. The search for 7890 below then makes
      // sure that this port is the configured one and not some default.
      EXPECT_EQ(clipboard[0], proxyEnvCommand(container_->read(trayStateProvider).port, *c.chosen));
      EXPECT_NE(clipboard[0].indexOf(QStringLiteral("7890")), -1);
      EXPECT_EQ(notices, std::vector<QString>{QStringLiteral("Copy success")});
    } else {
      EXPECT_TRUE(clipboard.empty());
      EXPECT_TRUE(notices.empty());
    }
  }
}

}  // namespace
}  // namespace tarvolen::state
