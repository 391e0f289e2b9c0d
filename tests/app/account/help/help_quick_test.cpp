// The help pages offscreen over a session signed in at the stand-in panel, each loaded with no QML warning: the
// gift card page with a result, the knowledge base with an opened article (text and picture), the invitations
// page on both tabs, and the QR dialog, the transfer dialog and the withdrawal sheet.
#include <QBuffer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>

#include "app/account/screens/giftcards/gift_card_state.h"
#include "app/account/screens/invite/invite_state.h"
#include "app/account/screens/knowledge/knowledge_state.h"
#include "app/account/views/article_image.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/account/help/help_session_support.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_HelpPlugin)

namespace tarvolen::account::testing {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

class HelpQuickTest : public HelpSessionTest {
 protected:
  // The collected warnings are shared by the process, so they are cleared before the handler goes
  // in, and those from an earlier test do not count.
  void SetUp() override {
    HelpSessionTest::SetUp();
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  // The window goes before the engine its items depend on, and the short pump lets deferred
  // deletions run while the collector is still installed. The session container is detached before
  // the base class takes the session down.
  void TearDown() override {
    window.reset();
    engine.reset();
    tarvolen::testing::pump(std::chrono::milliseconds(20));
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    HelpSessionTest::TearDown();
  }
  // The item text must give its root the id v, because the wrapping window refers to it by that
  // name. The state becomes a context property before the QML is created, so its bindings find it
  // on their first evaluation.
  void open(const QByteArray& item, QObject* state, const char* name) {
    engine = std::make_unique<QQmlEngine>();
    engine->rootContext()->setContextProperty(QString::fromLatin1(name), state);
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Account.Help\nWindow { visible: true\n property Item view: v\n" +
            item + " }",
        error));
    ASSERT_TRUE(window) << error;
    window->resize(800, 1000);
    settle();
  }
  // Bindings, delegates and layout follow a state change only as the loop turns, so this belongs
  // between a change and a look at the scene.
  void settle() { tarvolen::testing::pump(std::chrono::milliseconds(80)); }
  // Gives null for an item that is hidden or not created, so a false result serves as the check
  // that something is not on screen.
  QQuickItem* shown(const char* name) { return ::tarvolen::testing::findVisibleItem(window->contentItem(), QString::fromLatin1(name)); }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(HelpQuickTest, TheGiftCardPageShowsItsResult) {
  signIn();
  // Set before the page is opened, since QML reads the session from here while it loads.
  state::qml::setStateContainer(c.get());
  panel_.route("POST", "/api/v1/user/gift-card/check",
               ok(R"({"code_info":{"name":""},"can_redeem":false,"reason":"Used","reward_preview":{"a":1,"b":"x"}})"));
  GiftCardPageState state(*c, {{}, {}, noticeHook()});
  open("GiftCardPage { id: v; anchors.fill: parent; giftCards: giftState }", &state, "giftState");
  // Without a check there is no card, so finding it later proves that the answer brought it up.
  EXPECT_FALSE(shown("giftCardResult"));
  state.setCode(QStringLiteral("X"));
  state.check();
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return state.hasResult(); }));
  settle();
  ASSERT_TRUE(shown("giftCardResult"));
  // The panel sent an empty name, so the general title stands in.
  EXPECT_EQ(shown("giftCardResultTitle")->property("text").toString(), QStringLiteral("Gift cards"));
  EXPECT_EQ(shown("giftCardReason")->property("text").toString(), QStringLiteral("Used"));
  EXPECT_FALSE(shown("redeemGiftCardButton")->isEnabled());
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(HelpQuickTest, TheKnowledgeBaseShowsAnOpenedArticle) {
  // The article's picture has the relative address /p.png, which resolves against the web base.
  // Pointing that at the panel lets the route below serve it.
  config_.webBaseUrl = panel_.base();
  publishServiceConfig(config_);
  // The raw string has the delimiter x because the article holds a bracket followed by a quote
  // after /p.png, which would end a plain raw string early.
  panel_.route("GET", "/api/v1/user/knowledge/fetch?language=zh-CN",
               ok(R"x({"Guides":[{"id":1,"title":"Setup","body":"One\ntwo [x](mailto:a@b.test)\n\n![p](/p.png)"}]})x"));
  // A small picture is encoded in memory, so the test needs no image file and the decoder gets a
  // real PNG.
  QImage png(8, 8, QImage::Format_RGB32);
  png.fill(Qt::blue);
  QByteArray bytes;
  QBuffer b(&bytes);
  b.open(QIODevice::WriteOnly);
  png.save(&b, "PNG");
  panel_.route("GET", "/p.png", answerWith(200, bytes.toStdString(), "image/png"));
  signIn();
  state::qml::setStateContainer(c.get());
  // This pointer is shared by all picture items, so it is set before the page creates one and
  // cleared at the end, before the client goes away.
  ArticleImageItem::setFallbackClient(&http());
  KnowledgeBasePageState state(*c, ArticleLinkHooks{noticeHook(), {}});
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return state.view() == "content"; }));
  open("KnowledgeBasePage { id: v; anchors.fill: parent; knowledge: knowledgeState }", &state, "knowledgeState");
  ASSERT_TRUE(shown("knowledgeArticleTile"));
  EXPECT_FALSE(shown("knowledgeSearchClear"));
  // The 1 is the article's id in the panel's answer. Text and picture are looked up only after
  // opening it.
  state.entryFor(1)->setExpanded(true);
  settle();
  ASSERT_TRUE(shown("knowledgeArticleText"));
  ASSERT_TRUE(shown("articleImageView"));
  // The item may not exist in the first rounds, so it is tested before its property is read.
  // Reaching the state image means that the picture was fetched and decoded.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shown("articleImageItem") &&
                                                      shown("articleImageItem")->property("state") == "image"; }));
  // No article matches, so the empty notice replaces the list, and the clear button, hidden while
  // the search was empty, appears.
  state.setSearchText(QStringLiteral("nothing like it"));
  settle();
  EXPECT_TRUE(shown("noKnowledge"));
  EXPECT_TRUE(shown("knowledgeSearchClear"));
  ArticleImageItem::setFallbackClient(nullptr);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(HelpQuickTest, TheInvitePageItsTabsAndDialogs) {
  panel_.route("GET", "/api/v1/user/invite/fetch", ok(R"({"stat":[1,2,3,4,5],"codes":[{"code":"AB"}]})"));
  panel_.route("GET", "/api/v1/user/comm/config", ok(R"({"withdraw_methods":["A","B"]})"));
  // One row is enough here, because the pager works from total: 30 records at 10 a page make the 3
  // pages expected below.
  panel_.route("GET", "/api/v1/user/invite/details?current=1&page_size=10",
               answerWith(200, R"({"data":[{"trade_no":"T1","order_amount":100,"get_amount":10}],"total":30})"));
  signIn();
  state::qml::setStateContainer(c.get());
  InvitePageState state(*c, {});
  // The invitations and the commission records load separately, so both must be ready before the
  // page opens.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return state.view() == "content" && state.recordsView() == "content"; }));
  open("InvitePage { id: v; anchors.fill: parent; invite: inviteState }", &state, "inviteState");
  ASSERT_TRUE(shown("invite-codes-tab"));
  EXPECT_TRUE(shown("inviteCodeTile"));
  // Only the selected tab's content is visible, so this must fail to appear until selectTab(1).
  EXPECT_FALSE(shown("commission-records-tab"));
  state.selectTab(1);
  settle();
  ASSERT_TRUE(shown("commission-records-tab"));
  EXPECT_TRUE(shown("commissionPager"));
  EXPECT_EQ(shown("commissionPageText")->property("text").toString(), QStringLiteral("Page 1 of 3"));
  // On page 1 of 3 there is nothing before and something after, so exactly one of the two buttons
  // is enabled.
  EXPECT_FALSE(shown("commission-page-previous")->isEnabled());
  EXPECT_TRUE(shown("commission-page-next")->isEnabled());
  // Checked before the dialogs open, so that a warning from the page itself is not put down to one
  // of them.
  EXPECT_TRUE(warnings().empty()) << firstWarning();

  // The dialogs' states are built from plain values, so no further panel answers are needed.
  TransferDialogState dialog(500);
  open("CommissionTransferDialog { id: v; width: 360; dialog: dialogState }", &dialog, "dialogState");
  EXPECT_TRUE(shown("transferBalanceLine"));
  WithdrawConfig config;
  config.methods = {"A", "B"};
  WithdrawalSheetState sheet(config);
  open("CommissionWithdrawalSheet { id: v; width: 500; sheet: sheetState }", &sheet, "sheetState");
  EXPECT_TRUE(shown("withdrawalSubmit"));
  // Uses the page's own state again, while code and link are passed in as literals.
  open("InviteQrDialog { id: v; code: \"AB\"; link: \"https://x.test/#/register?code=AB\"; invite: inviteState }",
       &state, "inviteState");
  EXPECT_TRUE(shown("invite-qr-code"));
  // The collector was not cleared in between, so this covers all three dialogs together.
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::account::testing
