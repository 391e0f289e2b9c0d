/*
 * Checks how requests to set or clear the desktop's proxy are queued, shared and confirmed, and
 * how provider state turns into such requests. The applier tests submit straight to a
 * NativeProxyApplier, whose native calls land in a FakeNativeProxy with a chosen answer and a
 * delay on the virtual clock. The listener tests put a SystemProxyListener on top and let the
 * applier's callback write realSystemProxyEnableProvider, so a change can be followed to the
 * native call and back. The last two tests run DesktopProxyChannel without a backend and with a
 * KDE one.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "app/state/listeners/system_proxy_listener.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/other_state.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "platform/sysproxy/sysproxy.h"
#include "tests/app/state/listeners/fake_native_proxy.h"
#include "tests/app/state/providers/providers_test_support.h"

namespace tarvolen::state {
namespace {

using namespace std::chrono_literals;

SystemProxyRequest on(std::int64_t port) { return {true, port, {"localhost"}}; }
// Carries a port and a bypass list like any request, but the native stop call takes neither.
const SystemProxyRequest kOff{false, 7890, {"localhost"}};

// Takes the precondition object itself, so two submissions can pass the same one and share a run.
// The applier and out are held by reference and must outlive the task; out stays empty until the
// answer is there.
QCoro::Task<void> submitInto(NativeProxyApplier& applier, SystemProxyRequest r, ProxyPrecondition pre,
                             std::optional<NativeProxyAnswer>& out) {
  out = co_await applier.submit(std::move(r), std::move(pre));
}

// Wraps the function in a new precondition object on each call, so these submissions never share a
// run, even for equal requests.
QCoro::Task<void> submitInto(NativeProxyApplier& applier, SystemProxyRequest r, std::function<bool()> pre,
                             std::optional<NativeProxyAnswer>& out) {
  out = co_await applier.submit(std::move(r), makeProxyPrecondition(std::move(pre)));
}

class ApplierTest : public ::testing::Test {
 protected:
  // Usable only while the native call answers at once: out is local and is returned straight after
  // the task starts, so a delayed answer would come too late.
  std::optional<NativeProxyAnswer> submit(SystemProxyRequest r, std::function<bool()> pre = [] { return true; }) {
    std::optional<NativeProxyAnswer> out;
    auto t = submitInto(applier, std::move(r), std::move(pre), out);
    return out;
  }
  VirtualClock clock;
  testing::FakeNativeProxy native{clock};
  std::vector<bool> states;
  NativeProxyApplier applier{native.start(), native.stop(), [this](bool s) { states.push_back(s); }};
};

TEST_F(ApplierTest, TheConfirmedStateIsNotSentAgain) {
  EXPECT_EQ(submit(kOff), std::optional(NativeProxyAnswer(true)));
  EXPECT_EQ(submit(kOff), std::optional(NativeProxyAnswer(true)));
  EXPECT_EQ(native.calls, std::vector<std::string>{"stop"});
  // The second request sends nothing but still reports its state, hence two entries for one call.
  EXPECT_EQ(states, (std::vector<bool>{false, false}));
  EXPECT_EQ(submit(on(7890)), std::optional(NativeProxyAnswer(true)));
  EXPECT_EQ(native.calls.back(), "start 7890 localhost");
  EXPECT_EQ(applier.confirmed(), on(7890));
}

TEST_F(ApplierTest, PreconditionsRefusalsAndErrors) {
  // A false precondition sends nothing.
  EXPECT_EQ(submit(on(1), [] { return false; }), std::optional(NativeProxyAnswer(false)));
  EXPECT_TRUE(native.calls.empty());
  // A refusal clears what was confirmed and reports false; the same request is sent again next time.
  native.answer = std::optional<bool>(false);
  EXPECT_EQ(submit(on(1)), std::optional(NativeProxyAnswer(false)));
  EXPECT_FALSE(applier.confirmed());
  // No value is handed on as it is, but counts as unconfirmed just like a refusal.
  native.answer = std::optional<bool>();  // no value
  EXPECT_EQ(submit(on(1)), std::optional(NativeProxyAnswer(std::optional<bool>())));
  // The refused request and this one; the request with the false precondition never got this far.
  EXPECT_EQ(native.calls.size(), 2u);
  // An error is the request's answer and does not break the chain.
  native.answer = std::unexpected(std::string("dbus gone"));
  EXPECT_EQ(submit(on(1)), std::optional(NativeProxyAnswer(std::unexpected(std::string("dbus gone")))));
  // One false each for the refusal, the missing value and the error. The request stopped by its
  // precondition reported nothing.
  EXPECT_EQ(states, (std::vector<bool>{false, false, false}));
  native.answer = std::optional<bool>(true);
  EXPECT_EQ(submit(on(1)), std::optional(NativeProxyAnswer(true)));
  EXPECT_EQ(states.back(), true);
}

TEST_F(ApplierTest, APreconditionLostDuringTheCallKeepsTheAnswerButClaimsNothing) {
  native.delay = 100ms;
  bool current = true;
  std::optional<NativeProxyAnswer> out;
  auto t = submitInto(applier, on(2), [&] { return current; }, out);
  // The precondition held when the call was sent and fails when it returns. The desktop did take
  // the proxy, so the answer and the confirmed request stand, but the state callback is skipped.
  current = false;
  clock.advance(100ms);
  EXPECT_EQ(out, NativeProxyAnswer(true));
  EXPECT_TRUE(states.empty());
  EXPECT_EQ(applier.confirmed(), on(2));
}

TEST_F(ApplierTest, TheSameRequestAndPreconditionObjectShareOneCallUntilItFails) {
  native.delay = 100ms;
  ProxyPrecondition pre = makeProxyPrecondition([] { return true; });
  std::optional<NativeProxyAnswer> a, b, c, d;
  auto ta = submitInto(applier, on(1), pre, a);
  auto tb = submitInto(applier, on(1), pre, b);
  clock.advance(100ms);
  EXPECT_EQ(a, NativeProxyAnswer(true));
  EXPECT_EQ(b, NativeProxyAnswer(true));
  EXPECT_EQ(states, std::vector<bool>{true}) << "one run for both";
  // After success the answer stays shared: nothing runs again.
  auto tc = submitInto(applier, on(1), pre, c);
  EXPECT_EQ(c, NativeProxyAnswer(true));
  EXPECT_EQ(states.size(), 1u);
  // Another object runs through the chain (the desktop already has it, so nothing is sent).
  auto td = submitInto(applier, on(1), [] { return true; }, d);
  EXPECT_EQ(d, NativeProxyAnswer(true));
  EXPECT_EQ(states.size(), 2u);
  // Still the one start from the beginning: neither the shared answer nor the confirmed state led
  // to another call.
  EXPECT_EQ(native.calls.size(), 1u);

  // A failed request is forgotten: the same request and object are sent again.
  native.answer = std::unexpected(std::string("dbus gone"));
  std::optional<NativeProxyAnswer> e, f, g;
  // A different request with the same precondition object, so the earlier shared answer does not
  // apply and a stop is sent.
  auto te = submitInto(applier, kOff, pre, e);
  auto tf = submitInto(applier, kOff, pre, f);
  clock.advance(100ms);
  // The dereferenced value is an expected, so false here means that it holds an error, not that no
  // answer has come.
  EXPECT_FALSE(*e);
  EXPECT_FALSE(*f) << "the sharer gets the same error";
  EXPECT_EQ(native.calls.size(), 2u);
  native.answer = std::optional<bool>(true);
  auto tg = submitInto(applier, kOff, pre, g);
  clock.advance(100ms);
  EXPECT_EQ(g, NativeProxyAnswer(true));
  EXPECT_EQ(native.calls.size(), 3u);
  EXPECT_EQ(states.back(), false);
}

TEST_F(ApplierTest, RequestsRunOneAtATimeInSubmissionOrder) {
  native.delay = 100ms;
  std::optional<NativeProxyAnswer> a, b, c;
  auto ta = submitInto(applier, on(1), [] { return true; }, a);
  auto tb = submitInto(applier, kOff, [] { return true; }, b);
  // Equal to the request before it but with its own precondition object, so it takes its own turn
  // in the queue.
  auto tc = submitInto(applier, kOff, [] { return true; }, c);
  EXPECT_EQ(native.calls, std::vector<std::string>{"start 1 localhost"});
  clock.advance(100ms);
  EXPECT_EQ(a, NativeProxyAnswer(true));
  EXPECT_EQ(native.calls, (std::vector<std::string>{"start 1 localhost", "stop"}));
  // The stop has only just been sent; its 100 ms start when the first answer arrives, not at
  // submission.
  EXPECT_FALSE(b);
  clock.advance(100ms);
  EXPECT_EQ(b, NativeProxyAnswer(true));
  // Answered in the same step as the one before it: by its turn the stop is confirmed, so no third
  // call is needed.
  EXPECT_EQ(c, NativeProxyAnswer(true));
  EXPECT_EQ(native.calls.size(), 2u);
}

// The exit's stop waits for a start still running and is sent even when a stop was confirmed before.
TEST_F(ApplierTest, TheExitsStopRunsAfterARunningStartAndIsAlwaysSent) {
  native.delay = 100ms;
  std::optional<NativeProxyAnswer> started, stopped;
  auto ta = submitInto(applier, on(1), [] { return true; }, started);
  // Captures nothing and takes everything as parameters, so the suspended coroutine does not
  // depend on the lambda object.
  auto stop = [](NativeProxyApplier& a, std::optional<NativeProxyAnswer>& out) -> QCoro::Task<void> {
    out = co_await a.stopAtExit();
  };
  auto tb = stop(applier, stopped);
  EXPECT_EQ(native.calls, std::vector<std::string>{"start 1 localhost"});
  clock.advance(100ms);
  EXPECT_EQ(started, NativeProxyAnswer(true));
  EXPECT_EQ(native.calls, (std::vector<std::string>{"start 1 localhost", "stop"}));
  EXPECT_FALSE(stopped);
  clock.advance(100ms);
  EXPECT_EQ(stopped, NativeProxyAnswer(true));
  EXPECT_EQ(states.back(), false);

  native.delay = 0ms;
  EXPECT_EQ(submit(kOff), std::optional(NativeProxyAnswer(true)));
  // Counted after the ordinary stop, so the check below concerns the exit's call alone. The
  // variable stopped still holds the first answer and proves nothing here.
  const std::size_t before = native.calls.size();
  auto tc = stop(applier, stopped);
  EXPECT_EQ(native.calls.size(), before + 1);
  EXPECT_EQ(native.calls.back(), "stop");
}

class SystemProxyListenerTest : public testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    models::Config config;
    config.networkProps = config.networkProps.copyWith([](models::NetworkProps& n) {
      n.systemProxy = true;
      // Both entries appear in order in the recorded start calls, after the port.
      n.bypassDomain = models::List<std::string>{"localhost", "*.lan"};
    });
    config.patchVexloConfig = config.patchVexloConfig.copyWith([](models::PatchVexloConfig& p) { p.mixedPort = 7890; });
    container_ = &startup(config);
    logger_.setConsole([this](const QString& l) { lines_.push_back(l.toStdString()); });
    // Writes the reported state back into the container, which lets the tests read through a
    // provider what the application believes about the desktop.
    applier_ = std::make_unique<NativeProxyApplier>(native_.start(), native_.stop(), [this](bool s) {
      container_->notifier(realSystemProxyEnableProvider)->setState(s);
    });
    listener_ = std::make_unique<SystemProxyListener>(*container_, *applier_, logger_);
  }
  void TearDown() override {
    // The listener refers to the applier and the container, so it goes first and the container
    // last.
    listener_.reset();
    applier_.reset();
    StateTest::TearDown();
  }
  // Compares whole lines, so the text must be the complete message without its "[APP] " tag.
  int warnings(const std::string& text) const {
    return int(std::count(lines_.begin(), lines_.end(), "[APP] " + text));
  }
  // Sets only the run time; a value of 0 already counts as running.
  void connect(bool running) {
    container_->notifier(runTimeProvider)->setState(running ? std::optional<std::int64_t>(0) : std::nullopt);
  }

  VirtualClock clock_;
  AppLogger logger_{&clock_};
  std::vector<std::string> lines_;
  testing::FakeNativeProxy native_{clock_};
  ProviderContainer* container_ = nullptr;
  std::unique_ptr<NativeProxyApplier> applier_;
  std::unique_ptr<SystemProxyListener> listener_;
};

TEST_F(SystemProxyListenerTest, FollowsTheConnectionSettingAndPort) {
  // At registration nothing runs: the first request clears whatever an earlier run left.
  EXPECT_EQ(native_.calls, std::vector<std::string>{"stop"});
  connect(true);
  EXPECT_EQ(native_.calls.back(), "start 7890 localhost *.lan");
  EXPECT_TRUE(container_->read(realSystemProxyEnableProvider));
  container_->notifier(patchVexloConfigProvider)->updateStateIfChanged([](const models::PatchVexloConfig& p) {
    return p.copyWith([](models::PatchVexloConfig& n) { n.mixedPort = 7891; });
  });
  EXPECT_EQ(native_.calls.back(), "start 7891 localhost *.lan");
  // Suspended on an excluded network: the proxy goes off while the connection stays.
  container_->notifier(excludeSSIDsProvider)->setState(models::List<std::string>{"cafe"});
  container_->notifier(currentSSIDProvider)->setState(std::optional<std::string>("cafe"));
  EXPECT_EQ(native_.calls.back(), "stop");
  EXPECT_FALSE(container_->read(realSystemProxyEnableProvider));
  // The four are the first stop, the starts on 7890 and 7891, and this stop. Setting the excluded
  // list before the network was known sent nothing.
  EXPECT_EQ(native_.calls.size(), 4u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(SystemProxyListenerTest, AfterWakingTheCurrentStateIsSentAgain) {
  connect(true);
  ASSERT_EQ(native_.calls.size(), 2u);
  // The start is already confirmed and would normally be skipped; waking sends it regardless, as
  // the third call.
  listener_->systemWake();
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"stop", "start 7890 localhost *.lan", "start 7890 localhost *.lan"}));
  EXPECT_TRUE(container_->read(realSystemProxyEnableProvider));
  // Confirmed again: an equal state is not sent a fourth time.
  listener_->confirmNativeProxyState(container_->read(proxyStateProvider));
  EXPECT_EQ(native_.calls.size(), 3u);
}

TEST_F(SystemProxyListenerTest, UnconfirmedAndFailedUpdatesAreLogged) {
  // Set after the fixture's first stop was answered, so only the calls from here on are refused.
  native_.answer = std::optional<bool>(false);
  connect(true);
  EXPECT_EQ(warnings("update system proxy failed: Native proxy state was not confirmed"), 1);
  native_.answer = std::unexpected(std::string("gsettings: no answer within 5 s"));
  // The refusal cleared the confirmed stop, so disconnecting sends a stop again, which then meets
  // the error. The log carries the error's own text.
  connect(false);
  EXPECT_EQ(warnings("update system proxy failed: gsettings: no answer within 5 s"), 1);
  EXPECT_FALSE(container_->read(realSystemProxyEnableProvider));
}

TEST_F(SystemProxyListenerTest, AStateOvertakenWhileWaitingIsNotApplied) {
  // The first stop was answered without a delay during set-up, so the queue is empty when the test
  // connects.
  native_.delay = 50ms;
  auto port = [this](std::int64_t p) {
    container_->notifier(patchVexloConfigProvider)->updateStateIfChanged([p](const models::PatchVexloConfig& c) {
      return c.copyWith([p](models::PatchVexloConfig& n) { n.mixedPort = p; });
    });
  };
  connect(true);  // sent at once
  port(8000);     // waits, and is overtaken before its turn
  port(8001);
  // The start on 7890 answers at 50 ms. The request for 8000 is then out of date and is dropped
  // without a call, so 8001 goes out at once and is confirmed at 100 ms.
  clock_.advance(1s);
  EXPECT_EQ(native_.calls, (std::vector<std::string>{"stop", "start 7890 localhost *.lan", "start 8001 localhost *.lan"}));
  EXPECT_TRUE(container_->read(realSystemProxyEnableProvider));
  EXPECT_EQ(applier_->confirmed(), (SystemProxyRequest{true, 8001, {"localhost", "*.lan"}}));
}

TEST(DesktopProxyChannel, WithoutADesktopEveryCallGivesNoValue) {
  testing::ensureApp();
  DesktopProxyChannel channel(nullptr);
  std::optional<NativeProxyAnswer> out;
  auto t = [](DesktopProxyChannel& c, std::optional<NativeProxyAnswer>& o) -> QCoro::Task<void> {
    o = co_await c.startProxy(1, std::vector<std::string>());
  }(channel, out);
  // The answer is there without running the event loop, since there is no backend to wait for.
  ASSERT_TRUE(out);
  // An expected that holds an empty optional, which is different from an error.
  EXPECT_EQ(*out, NativeProxyAnswer(std::optional<bool>()));
}

TEST(DesktopProxyChannel, RunsTheBackendOffTheUiThread) {
  testing::ensureApp();
  // Declared before the channel, so the folder is removed only after the channel is gone.
  QTemporaryDir dir;
  DesktopProxyChannel channel(sysproxy::makeKdeProxy(dir.path().toStdString()));
  std::optional<NativeProxyAnswer> out;
  auto t = [](DesktopProxyChannel& c, std::optional<NativeProxyAnswer>& o) -> QCoro::Task<void> {
    o = co_await c.startProxy(7890, std::vector<std::string>(1, "localhost"));
  }(channel, out);
  // The answer comes back through the event loop, so unlike in the test above it must be waited
  // for.
  ASSERT_TRUE(testing::waitUntil([&] { return out.has_value(); }));
  EXPECT_EQ(*out, NativeProxyAnswer(true));
}

}  // namespace
}  // namespace tarvolen::state
