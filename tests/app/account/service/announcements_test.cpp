// The dashboard's pop-up and the Notices page over a signed-in session and the real notice state: which notice
// pops and when, once per dashboard state, the pop-up's two actions, the page's "Mark all as read", expanding and
// collapsing, and the address links resolve against.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/account/screens/notices/notices_page_state.h"
#include "app/account/session/notice_state.h"
#include "app/screens/dashboard/announcements_state.h"
#include "app/screens/dashboard/notice_markdown.h"
#include "app/state/global/global_app_state.h"
#include "tests/app/account/service/service_test_support.h"

namespace tarvolen::account::testing {
namespace {

using screens::dashboard::AnnouncementsState;

class AnnouncementsTest : public ServiceSessionTest {
 protected:
  void SetUp() override {
    ServiceSessionTest::SetUp();
    noticeConnection = QObject::connect(&state::GlobalAppState::instance(), &state::GlobalAppState::noticeRequested,
                                        [this](const QString& text, const auto&, bool) {
                                          shownNotices.push_back(text.toStdString());
                                        });
  }
  void TearDown() override {
    QObject::disconnect(noticeConnection);
    states.clear();
    ServiceSessionTest::TearDown();
  }
  // The panel's notices on one page (no total: one request).
  void serve(const std::string& items) {
    panel_.route("GET", "/api/v1/user/notice/fetch", answerWith(200, R"({"data":[)" + items + "]}"));
  }
  AnnouncementsState& makeState() {
    states.push_back(std::make_unique<AnnouncementsState>(*c, state::appClock()));
    AnnouncementsState* s = states.back().get();
    QObject::connect(s, &AnnouncementsState::dialogRequested, [this](qint64 id, bool popup) {
      if (popup) popups.push_back(id);
    });
    // The dialog closes when asked to.
    QObject::connect(s, &AnnouncementsState::dialogCloseRequested, [s] { s->dialogClosed(); });
    return *s;
  }
  NoticeState marks() {
    auto v = settle<NoticeState>(noticeStateProvider);
    EXPECT_TRUE(finish(v));
    return v->value.value_or(NoticeState{});
  }
  bool popupsAre(std::vector<qint64> expected) {
    return tarvolen::testing::waitFor([&] { return popups == expected; }, std::chrono::seconds(5));
  }
  void run(QCoro::Task<void> task) {
    auto r = start(std::move(task));
    ASSERT_TRUE(finish(r));
    ASSERT_FALSE(r->error);
  }
  std::vector<std::unique_ptr<AnnouncementsState>> states;
  std::vector<qint64> popups;
  std::vector<std::string> shownNotices;
  QMetaObject::Connection noticeConnection;
};

TEST_F(AnnouncementsTest, OneDueNoticePerCheckOncePerDashboardStateAndNeverUnflaggedOrRead) {
  serve(R"({"id":1,"popup":1},{"id":2,"popup":1},{"id":3,"popup":0},{"id":4,"is_popup":true})");
  signIn();
  run(c->notifier(noticeStateProvider)->markNoticeRead(1));
  AnnouncementsState& s = makeState();
  ASSERT_TRUE(popupsAre({2}));
  EXPECT_TRUE(s.popupShown());
  // A plain close marks nothing; the next check (a new notice state) offers the second due one.
  s.dialogClosed();
  tarvolen::testing::pump(std::chrono::milliseconds(50));
  EXPECT_FALSE(isNoticeRead(marks(), 2));
  run(c->notifier(noticeStateProvider)->markNoticeRead(3));
  ASSERT_TRUE(popupsAre({2, 4}));
  s.dialogClosed();
  // Nothing is offered twice by this state, whatever arrives.
  run(c->notifier(noticeStateProvider)->markNoticesRead({}));
  c->invalidate(panelNoticesProvider);
  tarvolen::testing::pump(std::chrono::milliseconds(300));
  EXPECT_EQ(popups, (std::vector<qint64>{2, 4}));
  EXPECT_EQ(s.shownPopupIds(), (std::set<std::int64_t>{2, 4}));

  // A new dashboard state offers the unread one again; "Mark all as read" marks the whole list, never-shown included.
  AnnouncementsState& again = makeState();
  ASSERT_TRUE(popupsAre({2, 4, 2}));
  again.popupMarkAllRead();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !again.popupShown(); }));
  EXPECT_EQ(marks().readIds, (std::set<std::int64_t>{1, 2, 3, 4}));
  EXPECT_FALSE(again.hasUnread());
}

TEST_F(AnnouncementsTest, MutingClosesWithItsNoticeAndHidesPopupsForThreeDays) {
  serve(R"({"id":5,"popup":1},{"id":6,"popup":1})");
  signIn();
  AnnouncementsState& s = makeState();
  ASSERT_TRUE(popupsAre({5}));
  s.popupMuteForThreeDays();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !s.popupShown(); }));
  EXPECT_EQ(shownNotices, std::vector<std::string>{"Announcement popups are hidden for 3 days"});
  const NoticeState m = marks();
  ASSERT_TRUE(m.popupMutedUntil);
  EXPECT_TRUE(isPopupMuted(m, state::appClock().now()));
  EXPECT_TRUE(m.readIds.empty());
  // Muted: a new state offers nothing.
  makeState();
  tarvolen::testing::pump(std::chrono::milliseconds(300));
  EXPECT_EQ(popups, std::vector<qint64>{5});
}

TEST_F(AnnouncementsTest, CardsCarryTheirPictureTextAndUnreadMark) {
  serve(R"({"id":9,"title":"t","content":"<p>Hi &amp; bye</p><img src=\"/p.png\">","created_at":"2026-03-04 05:06:00"})");
  signIn();
  AnnouncementsState& s = makeState();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return s.cards().size() == 1; }));
  const QVariantMap card = s.cards()[0].toMap();
  EXPECT_EQ(card["plainText"].toString(), "Hi & bye");
  EXPECT_EQ(card["date"].toString(), "2026-03-04");
  EXPECT_EQ(card["image"].toString().toStdString(), panel_.base() + "/p.png");
  EXPECT_TRUE(card["unread"].toBool());
  s.open(9);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return !s.cards()[0].toMap()["unread"].toBool(); }));
  EXPECT_TRUE(popups.empty());
}

TEST_F(AnnouncementsTest, NoticesPageMarksOnExpandOnlyAndMarkAllFollowsTheUnreadOnes) {
  serve(R"({"id":0,"title":"zero"},{"id":7,"title":"seven","is_top":1},{"id":8,"title":"eight"})");
  signIn();
  NoticesPageState page(*c);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "list"; }));
  EXPECT_TRUE(page.markAllEnabled());
  const auto cards = page.cards();
  ASSERT_EQ(cards.size(), 3);
  EXPECT_TRUE(cards[1].toMap()["pinned"].toBool());  // pinned, yet in the panel's place
  EXPECT_EQ(cards[2].toMap()["date"].toString(), "");
  // Expanding marks; a read notice expanded again writes nothing; collapsing has no call at all.
  page.expanded(7);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return isNoticeRead(marks(), 7); }));
  page.expanded(0);
  page.expanded(7);
  tarvolen::testing::pump(std::chrono::milliseconds(100));
  EXPECT_EQ(marks().readIds, std::set<std::int64_t>{7});
  page.markAllRead();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return marks().readIds == std::set<std::int64_t>{7, 8}; }));
  // Id 0 stays unread, so "Mark all as read" stays on; once every notice is read it goes off.
  tarvolen::testing::pump(std::chrono::milliseconds(50));
  EXPECT_TRUE(page.cards()[0].toMap()["unread"].toBool());
  EXPECT_TRUE(page.markAllEnabled());
  serve(R"({"id":7,"title":"seven"},{"id":8,"title":"eight"})");
  c->invalidate(panelNoticesProvider);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.cards().size() == 2; }));
  EXPECT_FALSE(page.markAllEnabled());
}

TEST_F(AnnouncementsTest, NoticeLinksResolveAgainstTheWebBaseElseTheApiBase) {
  serve(R"j({"id":1,"content":"[more](/help) ![](/img/a.png)"})j");
  signIn();
  NoticesPageState page(*c);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.body() == "list"; }));
  EXPECT_EQ(page.baseAddress().toStdString(), panel_.base());
  screens::dashboard::NoticeMarkdown view;
  view.setProperty("text", page.cards()[0].toMap()["content"]);
  view.setProperty("baseUrl", page.baseAddress());
  ASSERT_EQ(view.images().size(), 1);
  EXPECT_EQ(view.images()[0].toMap()["source"].toString().toStdString(), panel_.base() + "/img/a.png");

  ServiceConfig web = config_;
  web.webBaseUrl = "https://www.example.test";
  publishServiceConfig(web);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return page.baseAddress() == "https://www.example.test"; }));
  view.setProperty("baseUrl", page.baseAddress());
  EXPECT_EQ(view.images()[0].toMap()["source"].toString(), "https://www.example.test/img/a.png");
}

}  // namespace
}  // namespace tarvolen::account::testing
