/*
 * Drives NoticeOverlayState on a virtual clock, so three-second notices are checked to the
 * millisecond without real waiting. The fixture listens to visibleChanged and logs each notice
 * that appears with its text and clock time. Tests add, remove or act on notices, advance the
 * clock, then compare that log and the state's current text. One timer is pending while a notice
 * shows, however many are queued behind it.
 */
#include <gtest/gtest.h>

#include "app/models/view_state.h"
#include "app/ui_kit/notice_overlay_state.h"

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;

struct Shown {
  std::string text;
  std::chrono::milliseconds at;
};

class NoticeOverlayTest : public ::testing::Test {
 protected:
  NoticeOverlayTest() {
    // The signal also fires when the overlay empties, so isShowing() keeps that last change out of
    // the log.
    QObject::connect(&notices, &NoticeOverlayState::visibleChanged, [this] {
      if (notices.isShowing()) shown.push_back({notices.text().toStdString(), clock.elapsed()});
    });
  }
  // The clock is declared before the state that holds a timer on it, so it is built first and
  // destroyed last.
  state::VirtualClock clock;
  NoticeOverlayState notices{clock};
  std::vector<Shown> shown;
};

TEST_F(NoticeOverlayTest, QueuedNoticesShowThreeSecondsEachFromTheirAppearance) {
  notices.addNotice(QStringLiteral("one"));
  clock.advance(400ms);
  notices.addNotice(QStringLiteral("two"));
  clock.advance(400ms);
  notices.addNotice(QStringLiteral("two"));  // the same text twice is two notices
  clock.advance(20s);
  // The advances total 20.8 s, well past the 9 s that three notices need. Waiting in the queue
  // does not use up a notice's time: the second "two" is added at 800 ms and still starts at 6000
  // ms.
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].text, "one");
  EXPECT_EQ(shown[0].at, 0ms);
  EXPECT_EQ(shown[1].text, "two");
  EXPECT_EQ(shown[1].at, 3000ms);
  EXPECT_EQ(shown[2].text, "two");
  EXPECT_EQ(shown[2].at, 6000ms);
  EXPECT_FALSE(notices.isShowing());
  EXPECT_TRUE(notices.visibleMessages().empty());
  EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(NoticeOverlayTest, RemovingQueuedAndVisibleNotices) {
  const QString a = notices.addNotice(QStringLiteral("a"));
  const QString b = notices.addNotice(QStringLiteral("b"));
  notices.addNotice(QStringLiteral("c"));
  const QString d = notices.addNotice(QStringLiteral("d"));

  notices.removeNotice(d);  // queued: never shows; the visible one is not affected
  EXPECT_EQ(notices.text(), u"a");
  EXPECT_EQ(notices.pendingCount(), 2u);
  notices.removeNotice(QStringLiteral("unknown"));
  EXPECT_EQ(notices.pendingCount(), 2u);

  clock.advance(1000ms);
  notices.removeNotice(a);  // a swipe: "b" shows at once and its 3 s start now
  EXPECT_EQ(notices.text(), u"b");
  EXPECT_EQ(clock.pendingTimers(), 1u);  // the timer of "a" is gone
  clock.advance(2999ms);
  EXPECT_EQ(notices.text(), u"b");  // what would have been the end of "a" did not end "b"
  clock.advance(1ms);
  EXPECT_EQ(notices.text(), u"c");
  notices.removeNotice(b);  // already gone
  EXPECT_EQ(notices.text(), u"c");
  clock.advance(10s);

  std::vector<std::string> texts;
  for (const auto& s : shown) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  // "b" starts when "a" is removed at 1000 ms, and "c" starts 3000 ms later at 4000 ms.
  EXPECT_EQ(shown[1].at, 1000ms);
  EXPECT_EQ(shown[2].at, 4000ms);
}

TEST_F(NoticeOverlayTest, TheActionRunsAfterItsNoticeEnded) {
  int ran = 0;
  bool goneWhenRun = false;
  models::MessageActionState action;
  action.actionText = "Retry";
  action.action = models::Callback<void()>([&] {
    ++ran;
    // Read inside the callback, because checking the text afterwards could not tell whether the
    // notice left before or after the action ran.
    goneWhenRun = notices.text() != u"with action";
  });
  notices.addNotice(QStringLiteral("with action"), action);
  notices.addNotice(QStringLiteral("next"));
  EXPECT_TRUE(notices.hasAction());
  EXPECT_EQ(notices.actionText(), u"Retry");
  notices.runNoticeAction();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(goneWhenRun);
  EXPECT_EQ(notices.text(), u"next");
  EXPECT_FALSE(notices.hasAction());
}

TEST(NoticeOverlayRelease, TimersAreCancelledWhenTheLayerGoes) {
  state::VirtualClock clock;
  {
    NoticeOverlayState notices(clock);
    notices.addNotice(QStringLiteral("x"));
    notices.addNotice(QStringLiteral("y"));
    EXPECT_EQ(clock.pendingTimers(), 1u);
  }
  EXPECT_EQ(clock.pendingTimers(), 0u);
  clock.advance(10s);  // nothing runs on the released state
}

}  // namespace
}  // namespace tarvolen::ui_kit
