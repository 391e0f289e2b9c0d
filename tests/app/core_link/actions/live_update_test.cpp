// The running core's live update (debounced, the pending restart, a refused update), the TUN request queue and
// the dashboard's restart with its notice, against the scripted core on the virtual clock.
#include "app/core_link/actions/core_manager_root.h"
#include "app/l10n/app_localizations.h"
#include "tests/app/core_link/actions/connect_test_support.h"

namespace tarvolen::state::testing {
namespace {

using namespace std::chrono_literals;

class LiveUpdateTest : public ConnectTest {
 protected:
  void SetUp() override {
    ConnectTest::SetUp();
    startup();
    connectAndInit();
    addCurrentProfile();
    QObject::connect(&GlobalAppState::instance(), &GlobalAppState::noticeRequested, &receiver_,
                     [this](const QString& text, const models::MessageActionState&, bool) { shown_.push_back(text); });
  }
  void startConnection() {
    auto start = notifier(setupActionProvider)->updateRunStatus(true, true);
    run(start);
    clock_.advance(1ms);  // the connection started before now
  }
  void settle() {
    for (int i = 0; i < 5; ++i) drainEvents();
  }
  bool tunSent(std::size_t index) {
    std::size_t seen = 0;
    for (const auto& r : core_.requests) {
      if (r.at("method").as_string() != "updateConfig") continue;
      if (seen++ == index)
        return json::parse(std::string(r.at("data").as_string())).at("tun").at("enable").as_bool();
    }
    ADD_FAILURE() << "no updateConfig #" << index;
    return false;
  }

  QObject receiver_;
  std::vector<QString> shown_;
};

TEST_F(LiveUpdateTest, UpdatesRunDebouncedOnlyWhileConnectedAndARefusedOneRestarts) {
  auto setup = notifier(setupActionProvider);
  setup->requestRunningCoreUpdate(false);
  clock_.advance(1s);
  settle();
  EXPECT_EQ(core_.count("updateConfig"), 0u) << "not connected";

  startConnection();
  setup->requestRunningCoreUpdate(false);
  clock_.advance(300ms);
  setup->requestRunningCoreUpdate(false);
  clock_.advance(599ms);
  settle();
  EXPECT_EQ(core_.count("updateConfig"), 0u);
  clock_.advance(1ms);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  const auto sent = json::parse(std::string(core_.lastRequest("updateConfig").at("data").as_string())).as_object();
  EXPECT_EQ(sent.at("mixed-port").as_int64(), container_->read(patchVexloConfigProvider).mixedPort);
  settle();
  const std::size_t starts = starts_.privileged.size();
  EXPECT_EQ(core_.count("shutdown"), 0u);

  core_.set("updateConfig", text("apply runtime config: listen tcp: address in use"));
  setup->requestRunningCoreUpdate(false);
  clock_.advance(600ms);
  // The restart's stop may wait on the app clock once the refusal has come back: let virtual time run meanwhile.
  auto waited = 0ms;
  ASSERT_TRUE(waitUntil([&] {
    if (waited < 5s) {
      clock_.advance(50ms);
      waited += 50ms;
    }
    return starts_.privileged.size() == starts + 1;
  }));
  EXPECT_FALSE(starts_.privileged.back());
  EXPECT_EQ(core_.count("shutdown"), 1u);
  settle();
}

TEST_F(LiveUpdateTest, APendingRestartIsKeptByALaterFalseAndRestartsInsteadOfUpdating) {
  startConnection();
  auto setup = notifier(setupActionProvider);
  const std::size_t starts = starts_.privileged.size();
  setup->requestRunningCoreUpdate(true);
  setup->requestRunningCoreUpdate(false);
  EXPECT_TRUE(setup->restartPending());
  clock_.advance(600ms);
  ASSERT_TRUE(waitUntil([&] { return starts_.privileged.size() == starts + 1; }));
  settle();
  EXPECT_EQ(core_.count("updateConfig"), 0u);
  EXPECT_FALSE(setup->restartPending());
}

TEST_F(LiveUpdateTest, TunRequestsDuringAnApplyShareItOrLoseToIt) {
  startConnection();
  core_.set("updateConfig", Answer{"\"\"", 0, true, 1s});
  // The core runs privileged already, so no privilege restart comes between.
  controller_->elevated = true;
  auto setup = notifier(setupActionProvider);
  // true, false, true while true is applied: one apply, the false waiter was superseded.
  auto first = setup->setTunEnabled(true);
  ASSERT_TRUE(waitUntil([&] { return core_.count("updateConfig") == 1; }));
  auto second = setup->setTunEnabled(false);
  auto third = setup->setTunEnabled(true);
  clock_.advance(1s);
  EXPECT_TRUE(run(first));
  EXPECT_FALSE(run(second));
  EXPECT_TRUE(run(third));
  settle();
  EXPECT_EQ(core_.count("updateConfig"), 1u);
  EXPECT_TRUE(tunSent(0));
  EXPECT_TRUE(container_->read(patchVexloConfigProvider).tun.enable);

  // A refused one stores nothing.
  core_.set("updateConfig", text("apply runtime config: no device"));
  auto off = setup->setTunEnabled(false);
  EXPECT_FALSE(run(off));
  EXPECT_TRUE(container_->read(patchVexloConfigProvider).tun.enable);
}

TEST_F(LiveUpdateTest, WhileDisconnectedTheTunSwitchOnlyStoresTheSetting) {
  auto on = notifier(setupActionProvider)->setTunEnabled(true);
  EXPECT_TRUE(run(on));
  EXPECT_TRUE(container_->read(patchVexloConfigProvider).tun.enable);
  EXPECT_EQ(core_.count("updateConfig"), 0u);
}

TEST_F(LiveUpdateTest, RestartWithNoticeShowsTheOutcomeAndIgnoresACallWhileBusy) {
  auto core = notifier(coreActionProvider);
  const std::size_t starts = starts_.privileged.size();
  core_.set("stopListener", Answer{"true", 0, true, 1s});
  auto first = core->restartCoreWithNotice();
  EXPECT_TRUE(core->restartWithNoticeBusy());
  auto second = core->restartCoreWithNotice();
  clock_.advance(2s);
  run(first);
  run(second);
  EXPECT_FALSE(core->restartWithNoticeBusy());
  EXPECT_EQ(starts_.privileged.size(), starts + 1);
  ASSERT_FALSE(shown_.empty());
  EXPECT_EQ(shown_.back(), l10n::AppLocalizations().coreRestarted());

  struct Case {
    std::exception_ptr failure;
    QString notice;
  };
  // A start that fails otherwise than with a core failure is a restart error with its own message.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("x")), l10n::AppLocalizations().windowsCoreRestartUnavailable()},
      {std::make_exception_ptr(corelink::CoreFailure(models::CoreFailureStage::coreStart, QStringLiteral("x"))),
       QStringLiteral("Core restart failed. Please try again.")}};
  for (const Case& c : cases) {
    starts_.failures = {c.failure, c.failure};
    auto failed = core->restartCoreWithNotice();
    clock_.advance(2s);
    run(failed);
    EXPECT_EQ(shown_.back(), c.notice);
    EXPECT_FALSE(core->restartWithNoticeBusy());
  }
}

}  // namespace
}  // namespace tarvolen::state::testing
