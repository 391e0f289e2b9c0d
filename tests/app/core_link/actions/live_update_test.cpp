// The dashboard's restart of the core with its notice, against the scripted core on the virtual clock (the core's
// parameter update and the TUN switch are the TUN switch actions' own tests).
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

  QObject receiver_;
  std::vector<QString> shown_;
};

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
