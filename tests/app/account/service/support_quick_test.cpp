// The Notices, Support tickets and Traffic details pages offscreen over a session signed in at the stand-in panel,
// each loaded with no QML warning: a notice expanding, the create dialog's Submit, the conversation's rows for an
// open and a closed ticket, and the traffic tiles and day dividers.
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QtQml/QQmlExtensionPlugin>

#include "app/account/screens/notices/notices_page_state.h"
#include "app/account/screens/tickets/support_tickets_state.h"
#include "app/account/screens/traffic/traffic_details_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/account/service/service_test_support.h"

// Builds each page from a short QML string, gives it a C++ page state as the context property
// pageState and reads the result back from the item tree by objectName. A test routes the panel's
// answers, signs in, makes the state over the container and calls open(); data arrives
// asynchronously, so checks wait for an item that depends on it. Warnings gathered by a message
// handler are checked last. The macros link in static QML plugins, which the import lines need in
// a static build.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_DashboardPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_SupportPlugin)

namespace tarvolen::account::testing {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

class SupportQuickTest : public ServiceSessionTest {
 protected:
  // The warning list outlives a single test, so it is emptied before the handler goes in. The old
  // handler is kept for TearDown to put back.
  void SetUp() override {
    ServiceSessionTest::SetUp();
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  // The window goes before the engine its bindings run in, and the pump lets deferred work finish
  // while messages are still collected. The global container pointer is cleared before the base
  // class destroys the container, or it would dangle.
  void TearDown() override {
    window.reset();
    engine.reset();
    tarvolen::testing::pump(std::chrono::milliseconds(20));
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    ServiceSessionTest::TearDown();
  }
  void signInHere() {
    signIn();
    state::qml::setStateContainer(c.get());
  }
  // The item text must give its root the id v, because the window's view property is bound to it.
  // pageState is set before the window is created, since bindings read it during creation; the
  // object stays the caller's and has to outlive the checks.
  void open(const QByteArray& item, QObject* stateObject, int width = 800, int height = 900) {
    engine = std::make_unique<QQmlEngine>();
    engine->rootContext()->setContextProperty(QStringLiteral("pageState"), stateObject);
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Account.Support\nWindow { visible: true\n"
        " property Item view: v\n" + item + " }",
        error));
    ASSERT_TRUE(window) << error;
    window->resize(width, height);
    settle();
  }
  // Within this fixture the name hides the base class's settle template for providers.
  void settle() { tarvolen::testing::pump(std::chrono::milliseconds(80)); }
  // Walks the visual tree, parents before children, so list delegates are found too. isVisible()
  // takes ancestors into account, which leaves out items inside a hidden parent. A lazy list
  // contributes only the delegates it has created.
  std::vector<QQuickItem*> all(const QString& name) {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName() == name && i->isVisible()) out.push_back(i);
      for (QQuickItem* ch : i->childItems()) walk(ch);
    };
    walk(window->contentItem());
    return out;
  }
  QQuickItem* shown(const char* name) {
    auto v = all(QString::fromLatin1(name));
    return v.empty() ? nullptr : v.front();
  }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  QtMessageHandler previous = nullptr;
  // Declared before window, so that implicit destruction, which runs in reverse order, also takes
  // the window first.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(SupportQuickTest, ANoticeExpandsToItsTextAndLosesItsDot) {
  panel_.route("GET", "/api/v1/user/notice/fetch",
               answerWith(200, R"({"data":[{"id":3,"title":"Maintenance","content":"<p>Tonight <b>22:00</b></p>"}]})"));
  signInHere();
  NoticesPageState page(*c);
  open("NoticesPage { id: v; anchors.fill: parent; notices: pageState }", &page);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shown("noticeCard") != nullptr; })) << firstWarning();
  EXPECT_TRUE(shown("unreadDot"));
  EXPECT_FALSE(shown("noticeContent"));
  ASSERT_TRUE(shown("markAllAsRead"));
  EXPECT_TRUE(shown("markAllAsRead")->isEnabled());
  ASSERT_TRUE(QMetaObject::invokeMethod(shown("noticeHeader"), "clicked"));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shown("unreadDot") == nullptr; }));
  ASSERT_TRUE(shown("noticeContent"));
  EXPECT_TRUE(shown("noticeMarkdown")->property("text").toString().contains(QStringLiteral("Tonight")));
  EXPECT_FALSE(shown("markAllAsRead")->isEnabled());
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(SupportQuickTest, TheCreateDialogSubmitsOnlyWithBothTextsAndAnUntouchedLevelIsLow) {
  signInHere();
  panel_.route("GET", "/api/v1/user/ticket/fetch", ok("[]"));
  SupportTicketsPageState page(*c);
  open("CreateTicketDialog { id: v; checker: pageState }", &page);
  QQuickItem* dialog = window->property("view").value<QQuickItem*>();
  ASSERT_TRUE(dialog) << firstWarning();
  QSignalSpy popped(dialog, SIGNAL(popRequested(QVariant)));
  shown("ticketSubjectField")->setProperty("text", "   ");
  shown("ticketMessageField")->setProperty("text", "The node list is empty.");
  // Emitting clicked directly works even on a disabled button, so a count of 0 shows that the
  // dialog itself refuses the blank subject.
  ASSERT_TRUE(QMetaObject::invokeMethod(shown("submitButton"), "clicked"));
  EXPECT_EQ(popped.count(), 0);
  shown("ticketSubjectField")->setProperty("text", "No nodes");
  ASSERT_TRUE(QMetaObject::invokeMethod(shown("submitButton"), "clicked"));
  ASSERT_EQ(popped.count(), 1);
  const QVariantMap r = popped.at(0).at(0).toMap();
  EXPECT_TRUE(r["submitted"].toBool());
  EXPECT_EQ(r["subject"].toString(), "No nodes");
  EXPECT_EQ(r["level"].toInt(), 0);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(SupportQuickTest, AnOpenTicketHasTheReplyRowAndAClosedOneWithoutMessagesNeither) {
  // One message has a user and no date, the other a date and no user, so exactly one label of each
  // kind may appear below.
  panel_.route("GET", "/api/v1/user/ticket/fetch?id=7",
               ok(R"({"id":7,"subject":"Slow","status":0,"message":[{"user_id":"staff","message":"Which node?"},
                     {"message":"Tokyo 2","is_me":1,"created_at":"2026-05-31 09:00:00"}]})"));
  panel_.route("GET", "/api/v1/user/ticket/fetch?id=8", ok(R"({"id":8,"subject":"Done","status":1})"));
  signInHere();
  SupportTicketPageState open7(*c, 7);
  open("SupportTicketPage { id: v; anchors.fill: parent; conversation: pageState }", &open7);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return all("messageBubble").size() == 2; })) << firstWarning();
  EXPECT_TRUE(shown("replyRow"));
  EXPECT_TRUE(shown("closeTicketButton"));
  EXPECT_EQ(all("messageUser").size(), 1u);
  EXPECT_EQ(all("messageDate").size(), 1u);
  EXPECT_FALSE(shown("noMessages"));
  // The page asks for at least nine tenths of the window's height: 900 * 0.9 = 810, less 1 px for
  // rounding. The 900 is open()'s default height, so the two must change together.
  EXPECT_GE(window->property("view").value<QQuickItem*>()->implicitHeight(), 900 * 0.9 - 1);

  SupportTicketPageState closed8(*c, 8);
  open("SupportTicketPage { id: v; anchors.fill: parent; conversation: pageState }", &closed8);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shown("noMessages") != nullptr; })) << firstWarning();
  EXPECT_FALSE(shown("replyRow"));
  EXPECT_FALSE(shown("closeTicketButton"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(SupportQuickTest, TrafficTilesFollowTheWidthAndDividersSeparateDays) {
  panel_.route("GET", "/api/v1/user/stat/getTrafficLog",
               ok(R"([{"u":1,"d":2,"record_at":"2026-05-01 08:00:00"},{"u":3,"d":4,"record_at":"2026-05-01 09:00:00"},
                      {"u":5,"d":6,"record_at":"2026-05-02 09:00:00"},{"u":7,"d":8}])"));
  signInHere();
  TrafficDetailsState page(*c);
  // The list has 20 px on either side: 760 leaves 720 for the tiles, 759 leaves 719.
  for (const auto& [width, tile] : {std::pair{760, 232.0}, std::pair{759, 719.0}}) {
    open("TrafficDetailsPage { id: v; anchors.fill: parent; traffic: pageState }", &page, width);
    ASSERT_TRUE(tarvolen::testing::waitFor([&] { return all("trafficRecord").size() == 4; })) << firstWarning();
    const auto tiles = all("trafficTile");
    ASSERT_EQ(tiles.size(), 3u);
    // Three tiles of 232 px take 696 of the 720 px and leave 24 for the two gaps; at 719 a single
    // column takes the full width, so the second tile drops to another row.
    for (auto* t : tiles) EXPECT_DOUBLE_EQ(t->width(), tile) << width;
    EXPECT_EQ(tiles[1]->y() == tiles[0]->y(), width == 760);
    // The four records fall on 1 May, 1 May, 2 May and no date, so a divider follows the second
    // and the third.
    EXPECT_EQ(all("traffic-day-divider").size(), 2u);
  }
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::account::testing
