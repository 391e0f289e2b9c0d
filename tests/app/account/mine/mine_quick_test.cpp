// The Mine page, the account settings page and About offscreen over a session signed in at the stand-in panel, each
// loaded with no QML warning: the card's texts, the tile grid at one and two columns, the exhaustion prompt with
// its logged presses, and the settings' rows.
#include <QDir>
#include <QJSValue>
#include <QSignalSpy>
#include <QGuiApplication>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QtQml/QQmlExtensionPlugin>

#include "app/account/screens/settings/account_settings_state.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/account/mine/mine_test_support.h"

// Builds each page from a QML snippet in a real window, finds its items by object name, and checks
// their texts, sizes and the requests they cause. The fixture routes the panel's answers, signs in
// and hands the session's container to the QML state scope; only then does a test open a page,
// since bindings read that state as they are created. Qt's message handler is swapped for the
// length of a test, so that a binding error shows up as a recorded warning and fails it. The
// imports here link the static QML plugins into the binary, without which the snippets' import
// lines would not resolve.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_StorePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_MinePlugin)

namespace tarvolen::account::testing {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

class MineQuickTest : public MineSessionTest {
 protected:
  void SetUp() override {
    MineSessionTest::SetUp();
    // The list is shared between tests, so messages left by an earlier one must go before this
    // test's handler starts to add its own.
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  // The order matters: the window goes before the engine that created its items, and the short
  // pump lets deferred deletions run while messages are still collected and the container is still
  // published. Only then are the handler and the container given back and the session torn down.
  void TearDown() override {
    window.reset();
    engine.reset();
    tarvolen::testing::pump(std::chrono::milliseconds(20));
    qInstallMessageHandler(previous);
    state::qml::setStateContainer(nullptr);
    MineSessionTest::TearDown();
  }
  // Both routes must stand before the sign-in, which reads them. Amounts are in hundredths: the
  // balance of 1250 is drawn as 12.50.
  void signInWith(const std::string& subscriptionJson) {
    panel_.route("GET", "/api/v1/user/info",
                 ok(R"({"email":"a@b.test","balance":1250,"commission_balance":300,"created_at":1700000000})"));
    panel_.route("GET", "/api/v1/user/getSubscribe", ok(subscriptionJson));
    signIn();
    state::qml::setStateContainer(c.get());
  }
  // The item must declare the id v, because the window's view property binds to it. A second call
  // replaces the engine, so a test that opens another page resets the window and then the engine
  // first.
  void open(const QByteArray& item, int width = 800, int height = 1000, QVariantMap props = {}) {
    engine = std::make_unique<QQmlEngine>();
    // Context properties are set before the window is created, so the item's first bindings
    // already see them.
    for (auto it = props.begin(); it != props.end(); ++it) engine->rootContext()->setContextProperty(it.key(), it.value());
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Account.Mine\nWindow { visible: true\n property Item view: v\n" +
            item + " }",
        error));
    ASSERT_TRUE(window) << error;
    window->resize(width, height);
    settle();
  }
  void settle() { tarvolen::testing::pump(std::chrono::milliseconds(80)); }
  // Walks the visual tree from the content item, parents before children, so the result is in
  // drawing-tree order. Visibility here is the effective one, which a hidden ancestor also turns
  // off; an item of zero width counts as not shown either.
  std::vector<QQuickItem*> all(const QString& name, bool visibleOnly = true) {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName() == name && (!visibleOnly || (i->isVisible() && i->width() > 0))) out.push_back(i);
      for (QQuickItem* ch : i->childItems()) walk(ch);
    };
    walk(window->contentItem());
    return out;
  }
  QQuickItem* shownItem(const char* name) {
    auto v = all(QString::fromLatin1(name));
    return v.empty() ? nullptr : v.front();
  }
  // A missing item is reported without stopping, as a function that returns a value cannot use
  // ASSERT; the empty text then goes to the caller's comparison.
  QString text(const char* name) {
    QQuickItem* i = shownItem(name);
    EXPECT_TRUE(i) << name;
    return i ? i->property("text").toString() : QString();
  }
  // Emits the item's clicked signal through the meta-object instead of sending a mouse event, so
  // neither position nor hit testing plays a part. The pump afterwards lets the handlers' effects
  // arrive.
  void press(const char* name) {
    QQuickItem* i = shownItem(name);
    ASSERT_TRUE(i) << name;
    ASSERT_TRUE(QMetaObject::invokeMethod(i, "clicked"));
    settle();
  }
  // Saves the picture and returns how many different colours a sample of every third pixel in both
  // directions holds. An unpainted window would give one, so the callers' bound of 8 shows that
  // something was drawn.
  int screenshot(const char* name) {
    settle();
    const QImage image = window->grabWindow();
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return int(colours.size());
  }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

TEST_F(MineQuickTest, TheCardTheGridAndTheExhaustionPromptWithItsLoggedPresses) {
  signInWith(R"({"subscribe_url":"http://127.0.0.1:9/s","u":1000,"d":0,"transfer_enable":1000,"expired_at":1900000000,
                 "plan":{"id":3,"name":"Pro","month_price":900,"reset_price":50}})");
  open("MinePage { id: v; anchors.fill: parent }", 639);
  // The page fills in as the session's value reaches it, so the card is waited for before its
  // texts are read.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shownItem("accountPlanCard") != nullptr; })) << firstWarning();
  EXPECT_EQ(text("cardTitle"), "a@b.test");
  EXPECT_EQ(text("planBadge"), "Pro");
  EXPECT_EQ(text("statusLabel"), "Expires on");
  EXPECT_EQ(text("balanceText"), "¥12.50");
  EXPECT_EQ(text("commissionText"), "¥3.00");
  // 1000 up and 0 down of 1000 allowed is a use of 1.0, the case in which the prompt is due.
  EXPECT_EQ(text("usageText"), "1000 B / 1000 B");
  // Used up: the prompt stands in for both buttons.
  EXPECT_TRUE(shownItem("trafficExhaustedPrompt"));
  EXPECT_FALSE(shownItem("cardPrimary"));
  EXPECT_FALSE(shownItem("cardReset"));
  EXPECT_TRUE(shownItem("mineRefresh"));

  // One column of 599 at this width, two of 296 at 640.
  const auto tiles = [&] {
    // Collects by prefix, as the tiles' names differ after it. The tree is walked anew on each
    // call, so that no item pointer is kept across the resize.
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName().startsWith(QStringLiteral("tile_")) && i->isVisible()) out.push_back(i);
      for (QQuickItem* ch : i->childItems()) walk(ch);
    };
    walk(window->contentItem());
    return out;
  };
  ASSERT_EQ(tiles().size(), 10u);  // every flag on but gift cards (the configuration's exchange flag is off)
  EXPECT_DOUBLE_EQ(tiles()[0]->width(), 599);
  EXPECT_EQ(tiles()[1]->property("label").toString(), "Orders");
  EXPECT_GT(screenshot("mine_one_column"), 8);
  window->resize(640, 1000);
  settle();
  // The page leaves the grid 40 less than its own width: 639 gives 599 and one column, 640 gives
  // 600, which is two tiles of 296 and a gap of 8.
  EXPECT_DOUBLE_EQ(tiles()[0]->width(), 296);
  QSet<int> xs;
  // Two distinct x positions over all tiles mean exactly two columns.
  for (auto* t : tiles()) xs.insert(int(t->x()));
  EXPECT_EQ(xs.size(), 2);
  EXPECT_GT(screenshot("mine_two_columns"), 8);

  // Emptied so that the counts below cover the two presses alone: one line each, neither missing
  // nor doubled.
  lines_.clear();
  press("promptResetTraffic");
  press("promptRenew");
  EXPECT_EQ(linesWith("Traffic exhausted: open traffic reset"), 1u);
  EXPECT_EQ(linesWith("Traffic exhausted: open renewal"), 1u);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(MineQuickTest, APromptWithoutAResetOffersOnlyTheRenewal) {
  // 600 up and 400 down add up to the allowance of 1000, so both directions count towards
  // exhaustion. The plan has no reset_price, hence nothing to reset with.
  signInWith(R"({"subscribe_url":"http://127.0.0.1:9/s","u":600,"d":400,"transfer_enable":1000,
                 "plan":{"id":3,"name":"Pro","month_price":900}})");
  open("MinePage { id: v; anchors.fill: parent }");
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shownItem("trafficExhaustedPrompt") != nullptr; }))
      << firstWarning();
  EXPECT_FALSE(shownItem("promptResetTraffic"));
  EXPECT_TRUE(shownItem("promptRenew"));
  bool renewal = false;
  // Looks for the sentence by its text, and only under the prompt, so the same words elsewhere on
  // the page would not satisfy it.
  std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
    if (i->isVisible() && i->property("text").toString() ==
                              "After renewing, you can submit a support ticket to request early access to the next "
                              "cycle's data.")
      renewal = true;
    for (QQuickItem* ch : i->childItems()) walk(ch);
  };
  walk(shownItem("trafficExhaustedPrompt"));
  EXPECT_TRUE(renewal);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(MineQuickTest, SettingsAndAboutLoadWithTheirRows) {
  signInWith(R"({"subscribe_url":"http://127.0.0.1:9/s","u":0,"d":0,"transfer_enable":1000,"plan":{"id":3,"name":"Pro"}})");
  // Owned by the test: QML does not take over an object passed as a context property. It serves
  // two windows in turn and is deleted after the second engine is gone.
  auto* settings = new AccountSettingsState(*c, *session(*c).valueOrNull());
  open("AccountSettingsPage { id: v; anchors.fill: parent; settings: theSettings }", 800, 1000,
       {{QStringLiteral("theSettings"), QVariant::fromValue<QObject*>(settings)}});
  EXPECT_TRUE(shownItem("expirationReminderSwitch"));
  EXPECT_TRUE(shownItem("trafficReminderSwitch")->property("enabled").toBool());
  // The user's answer carries created_at and no other time, which makes one row.
  EXPECT_EQ(all(QStringLiteral("infoRow")).size(), 1u);
  EXPECT_GT(screenshot("account_settings"), 8);
  // A click on a switch asks the panel; the switch waits for the reload.
  panel_.route("POST", "/api/v1/user/update", ok("true"));
  press("trafficReminderSwitch");
  EXPECT_TRUE(tarvolen::testing::requestsArrive(panel_, "/api/v1/user/update", 1));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
  window.reset();
  engine.reset();

  // The password dialog: Confirm checks the texts as typed and pops them only when they pass.
  open("PasswordDialog { id: v; width: 480; checker: theSettings }", 800, 1000,
       {{QStringLiteral("theSettings"), QVariant::fromValue<QObject*>(settings)}});
  QQuickItem* dialog = window->property("view").value<QQuickItem*>();
  ASSERT_TRUE(dialog);
  // The signal is declared in QML and has no C++ member to point to, so the spy names it by
  // string; its argument arrives as a QVariant.
  QSignalSpy popped(dialog, SIGNAL(popRequested(QVariant)));
  const auto type = [&](const char* field, const char* value) {
    QQuickItem* f = shownItem(field);
    ASSERT_TRUE(f) << field;
    f->setProperty("text", QString::fromUtf8(value));
  };
  type("oldPasswordField", "old-pass");
  type("newPasswordField", "eight888");
  type("confirmPasswordField", "eight889");
  // Both new texts have eight characters and pass the length rule, so the mismatch is the error
  // that shows.
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "confirm"));
  EXPECT_EQ(dialog->property("passwordDialogError").toString(), "The passwords do not match");
  EXPECT_EQ(popped.count(), 0);
  type("confirmPasswordField", "eight888");
  // Typing leaves the error until the next Confirm.
  EXPECT_EQ(dialog->property("passwordDialogError").toString(), "The passwords do not match");
  ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "confirm"));
  EXPECT_EQ(dialog->property("passwordDialogError").toString(), "");
  ASSERT_EQ(popped.count(), 1);
  const QVariant result = popped.at(0).at(0);
  // A JavaScript object sent through a QML signal can arrive wrapped in a QJSValue or already
  // converted to a map; both forms are reduced to a map.
  const QVariantMap answer = result.metaType() == QMetaType::fromType<QJSValue>()
                                 ? result.value<QJSValue>().toVariant().toMap()
                                 : result.toMap();
  EXPECT_EQ(answer.value(QStringLiteral("newPassword")).toString(), "eight888");
  EXPECT_EQ(answer.value(QStringLiteral("oldPassword")).toString(), "old-pass");
  EXPECT_TRUE(warnings().empty()) << firstWarning();
  window.reset();
  engine.reset();
  delete settings;

  state::GlobalAppState::instance().appPackageName = "tarvolen";
  state::GlobalAppState::instance().appVersion = "0.9.1";
  // Blank but not empty: the name shown must fall back to the package name set above. The
  // configuration is published before the page opens and reads it.
  config_.appName = "   ";
  publishServiceConfig(config_);
  open("AboutPage { id: v; anchors.fill: parent }");
  EXPECT_EQ(text("aboutName"), "tarvolen");
  EXPECT_EQ(text("aboutVersion"), "v0.9.1");
  EXPECT_TRUE(shownItem("checkUpdate"));
  EXPECT_GT(screenshot("about"), 8);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::account::testing
