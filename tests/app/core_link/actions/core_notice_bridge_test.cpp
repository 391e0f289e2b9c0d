/*
 * Sends a core failure through the installed notice sink and watches it leave the global state
 * object as signals. A notice comes first, with its text, its action and a flag; calling that
 * action then asks for a dialog with the same text. The sink has to be installed before the
 * failure is shown, and the spies before that too, because they count just what is emitted after
 * they are made.
 */
#include "app/core_link/actions/core_notice_bridge.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>

#include "app/core_link/core_notices.h"
#include "app/state/global/global_app_state.h"
#include "tests/app/core_link/test_support.h"

namespace tarvolen::corelink {
namespace {

using state::GlobalAppState;

TEST(CoreNoticeBridge, CoreFailuresReachTheGlobalNoticesAndTheirDetailsDialog) {
  testing::ensureApp();
  installCoreNoticeSink();
  ASSERT_NE(corelink::noticeSink(), nullptr);

  auto& global = GlobalAppState::instance();
  QSignalSpy notices(&global, &GlobalAppState::noticeRequested);
  QSignalSpy dialogs(&global, &GlobalAppState::detailsDialogRequested);

  corelink::CoreFailure failure(corelink::CoreFailureStage::configApply, "rules[0] format invalid");
  corelink::showCoreFailure(failure);

  ASSERT_EQ(notices.count(), 1);
  const auto text = notices[0][0].toString();
  EXPECT_EQ(text, corelink::describeCoreFailure(failure));
  EXPECT_TRUE(notices[0][2].toBool());
  const auto action = notices[0][1].value<models::MessageActionState>();
  ASSERT_TRUE(static_cast<bool>(action.action));
  EXPECT_FALSE(action.actionText.empty());

  action.action();
  ASSERT_EQ(dialogs.count(), 1);
  EXPECT_EQ(dialogs[0][1].toString(), text);

  // A plain notice carries no action; an empty one shows nothing.
  corelink::noticeSink()->showNotice("Core is unavailable");
  corelink::noticeSink()->showNotice("");
  // Three calls give two signals: the failure and the plain notice.
  ASSERT_EQ(notices.count(), 2);
  EXPECT_FALSE(notices[1][2].toBool());
}

}  // namespace
}  // namespace tarvolen::corelink
