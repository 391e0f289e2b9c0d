// The account pages offscreen, each loaded with no QML warning: the sign-in page's enabled actions and failure
// card per input, the web-flow block, the recovery view, the failure view's flattened and cut detail, and the
// shell's bar and rail around the home pager.
#include <memory>
#include <string>

#include <QDir>
#include <QImage>
#include <QQmlEngine>
#include <QSet>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include "app/account/session/panel_session.h"
#include "app/account/shell/shell_navigation_state.h"
#include "app/account/shell/sign_in_page_state.h"
#include "app/account/views/account_links.h"
#include "app/state/global/global_app_state.h"
#include "tests/support/recording_url_launcher.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Loads account pages as QML text in a real window and checks the items by their object names. A
// test pushes state in through the page's form object or the state container, drains the event
// queue so that bindings settle, then reads visibility, enabled state and text back. QML messages
// run through a collecting handler, so a page that loads but complains still fails the test at its
// warnings check. The plugins are linked statically, and these imports make their QML modules
// known to the engine.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ShellPlugin)

namespace tarvolen::account {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;
using state::testing::drainEvents;

// Holds one engine and one window at a time. The state container comes from the base fixture and
// is shared with QML through a global pointer, so values set on `c` reach the loaded page.
class ViewsQuickTest : public state::testing::StateTest {
 protected:
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_account_shell_test");
    // The order matters: the container must be set before a window is opened, and the warnings are
    // cleared before the handler goes in, so messages of an earlier test do not count against this
    // one.
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  void TearDown() override {
    // The window goes before the engine that made its items, and both go while the state container
    // is still set, since bindings may read it until the items are gone.
    window.reset();
    engine.reset();
    drainEvents();
    // Put back after the drain, so that messages from closing the page still reach the collector
    // and not the handler that was there before.
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    StateTest::TearDown();
  }
  // A window holding `item` (QML text) as its one child `view`.
  void open(const QByteArray& imports, const QByteArray& item, int width = 800, int height = 900) {
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\n" + imports + "\nWindow { visible: true\n property Item view: v\n" +
            item + " }",
        error));
    ASSERT_TRUE(window) << error;
    window->resize(width, height);
    // The wrapper's `view` property points at the id `v`, so the QML text given to open() has to
    // name its root item `v`.
    view = window->property("view").value<QQuickItem*>();
    ASSERT_TRUE(view);
    drainEvents();
  }
  QQuickItem* find(const QString& name) { return findIn(window->contentItem(), name); }
  // Depth first through the visual children, the item itself included; the first match wins, and a
  // null item or no match gives null. Hidden items are found too, so finding one does not mean
  // that it is shown.
  static QQuickItem* findIn(QQuickItem* item, const QString& name) {
    if (!item) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
      if (QQuickItem* hit = findIn(child, name)) return hit;
    return nullptr;
  }
  // A missing item is a test failure and not just false; otherwise EXPECT_FALSE(enabled(...))
  // would pass on a mistyped name. The state includes the parents': an item in a disabled parent
  // counts as disabled.
  bool enabled(const char* name) {
    QQuickItem* i = find(QString::fromLatin1(name));
    EXPECT_TRUE(i) << name;
    return i && i->isEnabled();
  }
  // Unlike enabled(), a missing item is quietly false, because a page may either hide an item or
  // not create it. An EXPECT_FALSE on this therefore does not prove that the name exists.
  bool shown(const char* name) {
    QQuickItem* i = find(QString::fromLatin1(name));
    return i && i->isVisible();
  }
  QString text(const char* name) {
    QQuickItem* i = find(QString::fromLatin1(name));
    EXPECT_TRUE(i) << name;
    return i ? i->property("text").toString() : QString();
  }
  // The window's drawing saved under `name`; the number of colours it holds (a blank window has one or two).
  int screenshot(const char* name) {
    drainEvents();
    const QImage image = window->grabWindow();
    // QImage::save does not create folders, so the path is made first.
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    QSet<QRgb> colours;
    // Every third pixel each way is enough to tell a drawn page from a blank one: an 800 by 900
    // image gives 267 x 300 = 80100 samples in place of 720000.
    for (int y = 0; y < image.height(); y += 3)
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return int(colours.size());
  }
  // Text for a failure message; the check is needed because front() on an empty list is undefined.
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  state::ProviderContainer* c = nullptr;
  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  // Owned by the window and replaced by the next open(); a pointer kept from before that call must
  // not be used.
  QQuickItem* view = nullptr;
};

// One form goes through busy, failed, usable and captcha in turn. The mode outlives setInputs():
// registration, chosen in the busy step, still holds in the failed and usable steps until the
// switch to reset.
TEST_F(ViewsQuickTest, TheSignInPageDisablesItsActionsWhileTheSessionCannotBeUsed) {
  open("import Tarvolen.Account.Shell", "PanelSignInPage { id: v; anchors.fill: parent }");
  auto* form = view->property("form").value<PanelSignInPageState*>();
  ASSERT_TRUE(form);
  GuestConfig guest;
  guest.emailVerify = true;
  guest.tosUrl = "https://tos.example.test";

  // The inputs go by position: here the second one, true, brings the progress, and the third,
  // false, keeps the failure card away.
  form->setInputs({guest, true, false, {}, true});
  drainEvents();
  EXPECT_TRUE(shown("signInProgress"));
  EXPECT_FALSE(shown("signInFailureCard"));
  for (const char* off : {"submitButton", "signUpButton", "forgotPasswordButton"}) EXPECT_FALSE(enabled(off)) << off;
  form->switchMode(AuthMode::registration);
  drainEvents();
  EXPECT_FALSE(enabled("sendCodeButton"));
  // The way back to sign-in stays enabled while the actions are off, so the user can still leave
  // the registration form.
  EXPECT_TRUE(enabled("backToSignInButton"));
  EXPECT_TRUE(shown("termsButton"));
  EXPECT_TRUE(shown("confirmationField"));
  EXPECT_EQ(find(QStringLiteral("inviteCodeField"))->property("placeholderText").toString(),
            "Invitation code (Optional)");

  // The failure card's title follows the reason alone; the reason is plain text.
  form->setInputs({guest, false, true, QStringLiteral("<b>down</b>\nError code: HTTP_502"), true});
  drainEvents();
  EXPECT_TRUE(shown("signInFailureCard"));
  EXPECT_FALSE(shown("signInProgress"));
  EXPECT_EQ(text("signInFailureTitle"), "Unable to connect to the backend API");
  EXPECT_EQ(text("signInFailureReason"), "Reason: <b>down</b>\nError code: HTTP_502");
  EXPECT_TRUE(shown("signInRetry"));
  EXPECT_FALSE(enabled("submitButton"));
  EXPECT_TRUE(enabled("backToSignInButton"));
  // With no reason the title falls back to the general one, and the retry button goes.
  form->setInputs({guest, false, true, {}, false});
  drainEvents();
  EXPECT_EQ(text("signInFailureTitle"), "Loading failed");
  EXPECT_FALSE(shown("signInRetry"));

  // Usable: everything on; with a captcha, registration shows only the web-flow block.
  form->setInputs({guest, false, false, {}, false});
  drainEvents();
  EXPECT_TRUE(enabled("submitButton"));
  EXPECT_TRUE(enabled("sendCodeButton"));
  EXPECT_EQ(text("signInTitle"), "Create account");
  EXPECT_GT(screenshot("sign_in_register"), 8);
  form->switchMode(AuthMode::reset);
  drainEvents();
  EXPECT_EQ(text("signInTitle"), "Reset password");
  EXPECT_TRUE(shown("emailCodeField"));
  EXPECT_FALSE(shown("confirmationField"));
  EXPECT_GT(screenshot("sign_in_reset"), 8);
  form->switchMode(AuthMode::login);
  drainEvents();
  EXPECT_EQ(text("signInTitle"), "Welcome back");
  EXPECT_FALSE(shown("emailCodeField"));
  EXPECT_GT(screenshot("sign_in_login"), 8);
  // A click on the submit button checks the form (nothing typed: the address is refused).
  QQuickItem* submit = find(QStringLiteral("submitButton"));
  // mouseClick takes window coordinates, so the button's centre is mapped from its own coordinates
  // to the scene first.
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    submit->mapToScene(QPointF(submit->width() / 2, submit->height() / 2)).toPoint());
  drainEvents();
  EXPECT_EQ(form->emailError(), "Enter a valid email address");
  EXPECT_TRUE(shown("emailError"));
  form->switchMode(AuthMode::registration);
  guest.captcha = true;
  form->setInputs({guest, false, false, {}, false});
  drainEvents();
  EXPECT_TRUE(shown("webFlowBlock"));
  EXPECT_FALSE(shown("signInForm"));
  EXPECT_TRUE(enabled("continueInPanel"));
  form->setInputs({guest, false, true, {}, false});
  drainEvents();
  EXPECT_FALSE(enabled("continueInPanel"));
  // The captcha replaces the form in registration only, so login shows the form again; its button
  // is still off because the failed input from the step before holds.
  form->switchMode(AuthMode::login);
  drainEvents();
  EXPECT_TRUE(shown("signInForm"));
  EXPECT_FALSE(enabled("signUpButton"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(ViewsQuickTest, TheRecoveryViewAndTheFailureViewLoadAndShowTheirTexts) {
  open("import Tarvolen.Account.Shell", "SessionRecoveryView { id: v; anchors.fill: parent }");
  EXPECT_TRUE(enabled("recoveryRetry"));
  EXPECT_TRUE(enabled("recoverySignInAgain"));
  EXPECT_FALSE(shown("recoveryFailed"));
  EXPECT_FALSE(shown("recoveryProgress"));
  EXPECT_GT(screenshot("recovery"), 8);
  EXPECT_TRUE(warnings().empty()) << firstWarning();

  QByteArray lines;
  // Thirty lines once the breaks are flattened, far more than the five the view shows.
  for (int i = 1; i <= 30; ++i) lines += "line " + QByteArray::number(i) + "<br>";
  open("import Tarvolen.Account.Views",
       "PanelErrorView { id: v; width: 460; errorText: \"<p>Panel <b>down</b></p><img src='x.png'>\" }");
  EXPECT_EQ(text("panelErrorDetail"), "Panel down");
  EXPECT_EQ(text("panelErrorTitle"), "Could not load account data");
  // Plain text format, so markup that survived the flattening would show as typed and not be
  // rendered.
  EXPECT_EQ(find(QStringLiteral("panelErrorDetail"))->property("textFormat").toInt(), Qt::PlainText);
  view->setProperty("errorText", QString::fromLatin1(lines));
  drainEvents();
  auto* detail = find(QStringLiteral("panelErrorDetail"));
  // The layout takes the new height at its next polish.
  EXPECT_TRUE(QTest::qWaitFor([&] { return detail->property("lineCount").toInt() == 5; }, 5000))
      << detail->property("lineCount").toInt() << " h=" << detail->height();
  // Tells a cut text from one that just happens to have five lines.
  EXPECT_TRUE(detail->property("truncated").toBool());
  view->setProperty("errorText", QString());
  drainEvents();
  EXPECT_FALSE(shown("panelErrorDetail"));
  EXPECT_TRUE(shown("panelErrorRetry"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(ViewsQuickTest, TheShellShowsTheBarUpTo600PxAndTheRailAbove) {
  PanelState s;
  s.configured = true;
  s.authenticated = true;
  // Set before the window opens, so the shell is built signed in and not behind the sign-in gate.
  c->notifier(panelSessionProvider)->setValue(s);
  open("import Tarvolen.Account.Shell",
       "HomeShell { id: v; anchors.fill: parent; pageHost: Component { Item { objectName: \"pageHost\" } } }", 600);
  c->notifier(state::viewSizeProvider)->setState(models::ViewSize{600, 900});
  drainEvents();
  ASSERT_TRUE(find(QStringLiteral("navigationLayout"))) << firstWarning();
  EXPECT_TRUE(shown("pageHost"));
  EXPECT_TRUE(shown("bottomBar"));
  EXPECT_FALSE(shown("sideRail"));
  for (const char* d : {"barDestination_dashboard", "barDestination_plans", "barDestination_account",
                        "barDestination_tools"})
    EXPECT_TRUE(shown(d)) << d;
  // Only the provider's size changes; the window itself stays 600 wide. The switch from bar to
  // rail thus follows the provider: 600 still gives the bar, 601 the rail.
  c->notifier(state::viewSizeProvider)->setState(models::ViewSize{601, 900});
  drainEvents();
  EXPECT_FALSE(shown("bottomBar"));
  EXPECT_TRUE(shown("sideRail"));
  EXPECT_TRUE(shown("settingsButton"));
  EXPECT_TRUE(shown("railDestination_account"));
  // The rail must not have this item at all, hidden or not: there the settings button leads to the
  // tools page, as the click below shows.
  EXPECT_FALSE(find(QStringLiteral("railDestination_tools")));
  QTest::mouseClick(window.get(), Qt::LeftButton, {},
                    find(QStringLiteral("settingsButton"))->mapToScene(QPointF(10, 10)).toPoint());
  drainEvents();
  EXPECT_EQ(c->read(state::currentPageLabelProvider), models::PageLabel::tools);
  EXPECT_TRUE(find(QStringLiteral("settingsButton"))->property("checked").toBool());
  EXPECT_FALSE(find(QStringLiteral("railDestination_dashboard"))->property("checked").toBool());

  // Signed out: the gate takes the window.
  s.authenticated = false;
  c->notifier(panelSessionProvider)->setValue(s);
  drainEvents();
  EXPECT_FALSE(find(QStringLiteral("navigationLayout")));
  EXPECT_TRUE(shown("panelSignInPage"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// In a navigator the shell's route never goes: a back request closes the page pushed inside the current page,
// else runs the window's close handling, and the shell stays either way.
TEST_F(ViewsQuickTest, BackClosesAnInnerPageElseRunsTheCloseHandlingAndTheShellStays) {
  PanelState s;
  s.configured = true;
  s.authenticated = true;
  c->notifier(panelSessionProvider)->setValue(s);
  int closes = 0;
  // The handler holds `closes` by reference and is set outside the fixture, so it has to be
  // cleared before this test returns.
  setShellWindowCloseHandler([&]() -> QCoro::Task<void> {
    ++closes;
    co_return;
  });
  // An item lies under the shell so that a pop would be possible; without it, staying would prove
  // nothing. The immediate push skips the transition.
  open("import QtQuick.Controls\nimport Tarvolen.UiKit\nimport Tarvolen.Account.Shell",
       "StackView { id: v; anchors.fill: parent\n"
       " function back() { return PopGuards.maybePop(v) }\n"
       " initialItem: Item { objectName: \"under\" }\n"
       " Component { id: shell; HomeShell { pageHost: Component { Item { objectName: \"pageHost\"\n"
       "  property int depth: 2\n"
       "  function canGoBackInCurrentPage() { return depth > 1 }\n"
       "  function backInCurrentPage() { depth-- } } } } }\n"
       " Component.onCompleted: push(shell, {}, StackView.Immediate) }");
  drainEvents();
  QQuickItem* host = find(QStringLiteral("pageHost"));
  ASSERT_TRUE(host) << firstWarning();
  auto back = [&] {
    QVariant went;
    // A function written in QML returns a QVariant to invokeMethod, hence the return type here.
    EXPECT_TRUE(QMetaObject::invokeMethod(view, "back", Q_RETURN_ARG(QVariant, went)));
    drainEvents();
    return went.toBool();
  };
  // The page starts at depth 2, and 2 > 1 lets it go back itself, to 1. On the second request 1 >
  // 1 is false, so the close handler runs. Both return false, as the shell's route is not popped.
  EXPECT_FALSE(back());
  EXPECT_EQ(host->property("depth").toInt(), 1);
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(back());
  EXPECT_EQ(closes, 1);
  // This is the stack's own depth, the under item plus the shell, not the page's `depth` property
  // read above.
  EXPECT_EQ(view->property("depth").toInt(), 2);
  EXPECT_EQ(view->property("currentItem").value<QQuickItem*>()->objectName(), u"homeShell");
  setShellWindowCloseHandler({});
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// Every shared view and the service-center page load with no QML warning; the tile grid gives its tiles a
// column's width.
TEST_F(ViewsQuickTest, EveryAccountViewLoadsWithoutWarnings) {
  const char* views[] = {
      "PanelLoadingView { id: v }",
      "PanelSectionStatus { id: v; width: 400; section: \"plans\" }",
      "PanelLogo { id: v; logoUrl: \"\" }",
      "LogoTile { id: v }",
      "PanelErrorCard { id: v; width: 400; title: \"t\" }",
  };
  // The loop's `view` hides the fixture's member of that name. Warnings are not cleared between
  // rounds, so the first view that complains also fails the ones after it.
  for (const char* view : views) {
    open("import Tarvolen.Account.Views", view);
    EXPECT_TRUE(warnings().empty()) << view << ": " << firstWarning();
  }
  open("import Tarvolen.Account.Shell",
       "ServiceCenterPage { id: v; anchors.fill: parent; url: \"https://panel.example.test/#/register\" }");
  EXPECT_TRUE(shown("openInBrowser"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();

  // Both sides of the column limit: at 329 one column takes the full width; at 330 two columns of
  // 159 leave 330 - 2 * 159 = 12 for the gap.
  for (const auto& [width, tile] : {std::pair{329.0, 329.0}, std::pair{330.0, 159.0}}) {
    open("import Tarvolen.Account.Views",
         "ResponsiveTileGrid { id: v; width: " + QByteArray::number(width) +
             "; Rectangle { height: 20 } Rectangle { height: 20 } Rectangle { height: 20 } }");
    const auto tiles = view->childItems();
    ASSERT_EQ(tiles.size(), 3);
    for (QQuickItem* t : tiles) EXPECT_DOUBLE_EQ(t->width(), tile) << width;
    // One column stacks the second tile under the first; two put it beside.
    EXPECT_EQ(tiles[1]->y() > 0, width < 330) << width;
  }
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

// The confirmation of an outside link is the standard dialog titled "External link" with "Go".
TEST_F(ViewsQuickTest, AnOutsideLinkAsksExternalLinkGoAndOnlyGoOpensIt) {
  ::tarvolen::testing::RecordingUrlLauncher launcher;
  open("import QtQuick.Controls", "Item { id: v; anchors.fill: parent }", 600, 500);
  // The dialog opens over the root navigator, so one must be set. The instance outlives the
  // window, which is why the pointer is cleared at the end.
  state::GlobalAppState::instance().setRootNavigator(view);
  auto press = [&](const char* button) {
    QQuickItem* b = ::tarvolen::testing::findVisibleItem(window->contentItem(), QString::fromLatin1(button));
    ASSERT_TRUE(b) << button;
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, b->mapToScene(QPointF(b->width() / 2, b->height() / 2)).toPoint());
    drainEvents();
  };
  // Cancel comes first because the launcher's list adds up: it must still be empty after Cancel
  // and hold one entry after Go.
  for (const bool go : {false, true}) {
    // The call returns while the question is still open, so the test can press the button itself.
    auto running = openExternalLink(QStringLiteral("https://tos.example.test/terms"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("confirmButton")); }, 5000));
    QQuickItem* dialog = find(QStringLiteral("confirmDialog"));
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->property("title").toString(), "External link");
    EXPECT_EQ(text("confirmButton"), "Go");
    EXPECT_EQ(text("confirmMessage"), "https://tos.example.test/terms");
    press(go ? "confirmButton" : "cancelButton");
    // Waits until the button is gone, or the next round could find the old dialog still closing
    // and press its button.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !::tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("confirmButton")); }, 5000));
    EXPECT_EQ(launcher.opened.size(), go ? 1u : 0u);
  }
  // A file address is refused without a question: no dialog comes up, and the launcher still holds
  // just the one entry from Go.
  auto refused = openExternalLink(QStringLiteral("file:///etc/passwd"));
  drainEvents();
  EXPECT_FALSE(::tarvolen::testing::findVisibleItem(window->contentItem(), QStringLiteral("confirmDialog")));
  EXPECT_EQ(launcher.opened.size(), 1u);
  state::GlobalAppState::instance().setRootNavigator(nullptr);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::account
