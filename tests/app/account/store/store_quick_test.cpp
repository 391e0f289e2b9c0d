// The store pages and views offscreen over a session signed in at the stand-in panel, each loaded with no QML
// warning: the plan grid at one, two and three columns, panel texts shown as text and never fetched, the checkout
// with its discount rows, the order card's amounts, the invite and commission rows, and the payment method icon
// for every kind of address (its downloads go through the session's HTTP client).
#include <QBuffer>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QtQml/QQmlExtensionPlugin>

#include "app/account/screens/checkout/checkout_state.h"
#include "app/account/screens/orders/orders_page_state.h"
#include "app/account/screens/payment/payment_page_state.h"
#include "app/account/views/store_views.h"
#include "app/state/global/global_app_state.h"
#include "app/state/qml/state_scope.h"
#include "tests/app/account/store/store_test_support.h"

// Loads store pages and views into real windows and checks them through their object names and
// properties. A test sets its panel routes, signs in, gives the container to QML and then opens a
// small window around the item under test; that order matters, because the page reads the
// container while it loads. Event pumping between steps lets bindings and layout catch up before
// the item tree is read. Messages are collected from set-up to tear-down, and most tests end by
// requiring that there are none. These imports pull in the statically linked QML plugins, without
// which the modules named in the test sources could not be loaded.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_StorePlugin)

namespace tarvolen::account::testing {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;

// A small PNG and a small SVG picture.
QByteArray pngBytes() {
  QImage image(4, 4, QImage::Format_ARGB32);
  // A new QImage has undefined pixels, so it is filled before it is encoded.
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}
// It has no XML declaration; the icon test puts one in front to cover that form too.
const QByteArray kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16"><rect width="16" height="16" fill="#08f"/></svg>)";

class StoreQuickTest : public StoreSessionTest {
 protected:
  void SetUp() override {
    StoreSessionTest::SetUp();
    // The list is shared between tests and also takes messages from the previous tear-down, so it
    // is emptied before the handler is installed.
    warnings().clear();
    previous = qInstallMessageHandler(&collect);
  }
  void TearDown() override {
    // The window's objects belong to the engine's QML world, so they are destroyed before it. The
    // pump then runs deletions still queued, while messages are still being collected.
    window.reset();
    engine.reset();
    tarvolen::testing::pump(std::chrono::milliseconds(20));
    qInstallMessageHandler(previous);
    // QML was given a bare pointer to the container, so it is cleared before the base fixture
    // tears down its own members.
    state::qml::setStateContainer(nullptr);
    StoreSessionTest::TearDown();
  }
  // The plans route is set before signing in, so that the plans loaded by the session are the ones
  // given here. The container goes to QML last, because it has to exist and be signed in by then.
  void signInWithPlans(const std::string& plansJson) {
    panel_.route("GET", "/api/v1/user/plan/fetch", ok(plansJson));
    signIn();
    state::qml::setStateContainer(c.get());
  }
  // The item text must declare the id v, since the window's view property is bound to it and the
  // tests reach the item through that property. Objects passed in props can be used by name in the
  // item text.
  void open(const QByteArray& imports, const QByteArray& item, int width = 800, int height = 900,
            QVariantMap props = {}) {
    engine = std::make_unique<QQmlEngine>();
    // Context properties are set before the window is created, so its bindings find them at their
    // first evaluation and do not warn about unknown names.
    for (auto it = props.begin(); it != props.end(); ++it) engine->rootContext()->setContextProperty(it.key(), it.value());
    std::string error;
    window.reset(::tarvolen::testing::createWindow(
        *engine,
        "import QtQuick\nimport QtQuick.Window\n" + imports + "\nWindow { visible: true\n property Item view: v\n" +
            item + " }",
        error));
    // A failed assertion leaves just this helper, not the calling test, so later checks in that
    // test may still run.
    ASSERT_TRUE(window) << error;
    window->resize(width, height);
    view = window->property("view").value<QQuickItem*>();
    ASSERT_TRUE(view);
    settle();
  }
  // Tests call this after changing a property or size, as new items and positions appear only once
  // events have been processed.
  void settle() { tarvolen::testing::pump(std::chrono::milliseconds(60)); }
  // Walks the visual tree depth first from the window's content item, so results come parent
  // before child and siblings in child order. Visibility is the effective one: an item under a
  // hidden parent counts as hidden.
  std::vector<QQuickItem*> all(const QString& name, bool visibleOnly = true) {
    std::vector<QQuickItem*> out;
    std::function<void(QQuickItem*)> walk = [&](QQuickItem* i) {
      if (i->objectName() == name && (!visibleOnly || i->isVisible())) out.push_back(i);
      for (QQuickItem* ch : i->childItems()) walk(ch);
    };
    walk(window->contentItem());
    return out;
  }
  // Includes hidden items, so a property can be read even where the item is not on screen. Use
  // shown to ask about visibility.
  QQuickItem* find(const QString& name) {
    auto v = all(name, false);
    return v.empty() ? nullptr : v.front();
  }
  bool shown(const char* name) { return !all(QString::fromLatin1(name)).empty(); }
  QString prop(const char* name, const char* p = "text") {
    QQuickItem* i = find(QString::fromLatin1(name));
    // A missing item fails the test by name and yields an empty string, so the remaining checks
    // still run and no null pointer is followed.
    EXPECT_TRUE(i) << name;
    return i ? i->property(p).toString() : QString();
  }
  // Saved under `name`; the number of colours it holds (a blank window has one or two).
  int screenshot(const char* name) {
    settle();
    const QImage image = window->grabWindow();
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    // offscreen_<name>.png, or xcb_<name>.png under Xvfb.
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QGuiApplication::platformName() + u'_' + QString::fromLatin1(name) +
               QStringLiteral(".png"));
    // Every third pixel in both directions is enough to tell a painted page from a blank one and
    // keeps the count quick.
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
      for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    return int(colours.size());
  }
  std::string firstWarning() { return warnings().empty() ? std::string() : warnings().front(); }

  QtMessageHandler previous = nullptr;
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
  QQuickItem* view = nullptr;
};

TEST_F(StoreQuickTest, ThePlanGridTakesOneTwoOrThreeColumnsAndShowsPanelTextsAsText) {
  // The quotes are escaped twice, once for C++ and once for the JSON string around them. The
  // address points at the test's panel, so a text drawn as rich text would show up there as a
  // request.
  const std::string tag = "<img src=\\\"" + panel_.base() + "/probe.png\\\">";
  signInWithPlans(R"([{"id":1,"name":")" + tag + R"(","month_price":1000,"content":"<p>)" + tag + R"( fast</p>"},
      {"id":2,"name":"Lite","month_price":500,"onetime_price":2000},{"id":3,"name":"Max","year_price":9900},
      {"id":4,"name":"Reset","reset_price":100}])");
  open("import Tarvolen.Account.Store", "PlansPage { id: v; anchors.fill: parent }");
  // Cards in the grid: 40 px of page padding around it.
  struct Case {
    int grid;
    int columns;
    const char* shot;
  };
  for (const Case k : {Case{619, 1, "plans_one_column"}, Case{620, 2, "plans_two_columns"},
                       Case{900, 3, "plans_three_columns"}}) {
    window->resize(k.grid + 40, 900);
    settle();
    const auto cards = all(QStringLiteral("planOfferCard"));
    ASSERT_EQ(cards.size(), 3u) << k.grid;
    // Cards in one column share their x, so the number of distinct positions is the number of
    // columns.
    QSet<int> xs;
    for (auto* card : cards) xs.insert(int(card->x()));
    EXPECT_EQ(xs.size(), k.columns) << k.grid;
    if (k.columns == 2) {
      // Two cards share 620 px less one 16 px gap.
      EXPECT_DOUBLE_EQ(cards[0]->width(), 302);
    }
    EXPECT_GT(screenshot(k.shot), 8) << k.shot;
  }
  const auto names = all(QStringLiteral("planName"));
  ASSERT_FALSE(names.empty());
  // The name keeps its markup as plain characters, whereas the feature line below has its tags
  // removed and just "fast" left.
  EXPECT_EQ(names[0]->property("text").toString().toStdString(), "<img src=\"" + panel_.base() + "/probe.png\">");
  const auto lines = all(QStringLiteral("planFeatureText"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]->property("text").toString(), "fast");
  // One chip per period under All; the one-time chip goes under Recurring.
  EXPECT_EQ(all(QStringLiteral("planChip")).size(), 4u);
  // Written through the page's own state object, as a filter control would do. Lite loses its
  // one-time chip, which takes the count from 4 to 3; the reset plan had none to begin with.
  view->property("plans").value<QObject*>()->setProperty("filter", 1);
  settle();
  EXPECT_EQ(all(QStringLiteral("planChip")).size(), 3u);
  EXPECT_TRUE(shown("plansRefresh"));
  // Checked at the end, after the page has been drawn at three widths and under two filters.
  EXPECT_EQ(panel_.count("GET", "/probe.png"), 0u);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(StoreQuickTest, ThePlansPageSaysSoWhenNothingIsOnSale) {
  // The panel does return a plan, but its single price is a reset, so the page has to treat the
  // list as empty.
  signInWithPlans(R"([{"id":4,"name":"Reset","reset_price":100}])");
  open("import Tarvolen.Account.Store", "PlansPage { id: v; anchors.fill: parent }");
  EXPECT_TRUE(shown("noPlans"));
  EXPECT_EQ(prop("noPlans"), "No plans are currently available");
  EXPECT_FALSE(shown("planGrid"));
  EXPECT_FALSE(shown("planPlaceholders"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(StoreQuickTest, SignedOutThePlansPageShowsTheSignInPage) {
  // This test needs a session that is configured but not signed in, so it builds the container
  // itself and hands it to QML without the sign-in helper.
  c = container(std::make_shared<secret::FakeSecureStore>());
  ASSERT_TRUE(sessionWhere(*c, [](const PanelState& s) { return s.configured && !s.authenticated; }));
  state::qml::setStateContainer(c.get());
  open("import Tarvolen.Account.Store", "PlansPage { id: v; anchors.fill: parent }");
  // Waiting covers a page that is created after the window has loaded. Its warning, if there is
  // one, is printed when the wait runs out.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shown("panelSignInPage"); })) << firstWarning();
  EXPECT_FALSE(shown("plansScroll"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(StoreQuickTest, TheCheckoutShowsItsDiscountRowsOnceVerified) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","discount":5,"balance":3000})"));
  panel_.route("POST", "/api/v1/user/coupon/check", ok(R"({"type":2,"value":10})"));
  signInWithPlans("[]");
  PanelPlan plan;
  plan.id = 7;
  plan.name = "Pro";
  plan.transferEnable = 100;
  plan.deviceLimit = 3;
  plan.prices = {{"month_price", 10000, 1, ""}, {"year_price", 90000, 1, ""}};
  // No price is passed in, so the page picks the first period, monthly at 10000, which the amounts
  // below rely on.
  CheckoutPageState state(*c, plan, std::nullopt);
  open("import Tarvolen.Account.Store", "CheckoutPage { id: v; anchors.fill: parent; checkout: checkoutState }", 800,
       900, {{QStringLiteral("checkoutState"), QVariant::fromValue<QObject*>(&state)}});
  // The user's discount and balance are not shown yet: both rows wait for the quote that verifying
  // the coupon brings.
  EXPECT_FALSE(shown("rowDiscount"));
  EXPECT_FALSE(shown("rowBalance"));
  EXPECT_EQ(all(QStringLiteral("periodOptionCard")).size(), 2u);
  // Both periods have a card, but the check mark is visible on the chosen one alone.
  EXPECT_EQ(all(QStringLiteral("periodCheck")).size(), 1u);
  EXPECT_EQ(prop("planSummaryDetails"), "Traffic usage: 100 GB  |  Device limit: 3");
  state.setCoupon("SAVE10");
  auto verify = start(state.verifyCoupon());
  ASSERT_TRUE(finish(verify));
  // The state is final once the task ends, but the page's bindings and layout still need events to
  // follow it.
  settle();
  EXPECT_TRUE(shown("rowDiscount"));
  EXPECT_TRUE(shown("rowBalance"));
  QQuickItem* due = find(QStringLiteral("rowDue"));
  ASSERT_TRUE(due);
  // 10000 less 1000 for the coupon, 500 for the user's 5% and 3000 from the balance.
  EXPECT_EQ(due->property("value").toString(), "¥55.00");
  EXPECT_TRUE(find(QStringLiteral("buyNow"))->isEnabled());
  EXPECT_GT(screenshot("checkout_discount"), 8);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(StoreQuickTest, OpenCheckoutShowsThePageOverTheNavigatorAndEndsWhenAFreeOrderClosesIt) {
  panel_.route("GET", "/api/v1/user/info", ok(R"({"email":"a@b.test","balance":999999})"));
  panel_.route("POST", "/api/v1/user/order/save", ok(R"("T-1")"));
  // An order with nothing to pay, together with the free answer from the checkout route below,
  // lets buying finish without a payment page.
  panel_.route("GET", "/api/v1/user/order/detail", ok(R"({"trade_no":"T-1","total_amount":0,"status":0})"));
  panel_.route("POST", "/api/v1/user/order/checkout", answerWith(200, R"({"type":-1,"data":true})"));
  signInWithPlans("[]");
  open("", "Item { id: v; anchors.fill: parent }");
  // The checkout page is put on the root navigator, so a plain item in an open window has to be
  // registered before openCheckout is called.
  state::GlobalAppState::instance().setRootNavigator(view);
  PanelPlan plan;
  plan.id = 7;
  plan.name = "Pro";
  plan.prices = {{"month_price", 100, 1, ""}, {"year_price", 900, 1, ""}};
  // The task lasts as long as the page is open, so it is started here and finished only after the
  // purchase. The second price is passed in to show that the page starts on that period and not on
  // the first.
  auto opened = start(openCheckout(plan, plan.prices[1]));
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return shown("checkoutPage"); })) << firstWarning();
  EXPECT_EQ(prop("rowPeriod", "value"), "Yearly");
  // The state is taken from the open page and used at once, before the purchase closes that page.
  auto* checkout = find(QStringLiteral("checkoutPage"))->property("checkout").value<CheckoutPageState*>();
  ASSERT_TRUE(checkout);
  checkout->buy();
  ASSERT_TRUE(finish(opened));
  // Gone once its closing transition has run.
  EXPECT_TRUE(tarvolen::testing::waitFor([&] { return !shown("checkoutPage"); }));
  EXPECT_EQ(panel_.count("POST", "/api/v1/user/order/save"), 1u);
  // The navigator is a view of this test's window, so it is unregistered before tear-down destroys
  // it.
  state::GlobalAppState::instance().setRootNavigator(nullptr);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(StoreQuickTest, OrderInviteAndCommissionViewsShowTheirTexts) {
  signInWithPlans("[]");
  open("import Tarvolen.Account.Views\nimport QtQuick.Layouts",
       "ColumnLayout { id: v; width: 600\n"
       " OrderInfoCard { Layout.fillWidth: true; orderNumber: 'T-9'; planName: 'Pro'; fullAmount: 1999; amountDue: 0 }\n"
       " InviteCodeTile { Layout.fillWidth: true; code: 'INV1'; timeText: '' }\n"
       " CommissionRecordRow { Layout.fillWidth: true; tradeNo: 'T-9'; detailLine: 'Order amount: ¥1.00'; "
       "commissionText: '¥0.10' } }");
  // A missing row gives a text that no row would show, so the comparison fails with a readable
  // value.
  auto rowValue = [&](const char* row) {
    QQuickItem* r = find(QString::fromLatin1(row));
    return r ? r->property("value").toString() : QStringLiteral("<none>");
  };
  EXPECT_EQ(rowValue("orderOriginalRow"), "¥19.99");
  // A due amount of zero is still shown as its own row and not left out.
  EXPECT_EQ(rowValue("orderDueRow"), "¥0.00");
  EXPECT_EQ(rowValue("orderStatusRow"), "Pending payment");
  // An empty time hides the line for it, while the code stays visible.
  EXPECT_FALSE(shown("inviteTime"));
  EXPECT_TRUE(shown("inviteCode"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();

  EXPECT_EQ(inviteCodeTimeText(std::nullopt), "");
  // Invite times stop at the minute; the commission line below shows seconds too.
  EXPECT_EQ(inviteCodeTimeText(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7))), "2026-03-04 05:06");
  EXPECT_EQ(commissionRecordLine("¥1.00", std::nullopt), "Order amount: ¥1.00");
  EXPECT_EQ(commissionRecordLine("¥1.00", QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7))),
            "Order amount: ¥1.00  ·  2026-03-04 05:06:07");
  PanelPlan p;
  p.transferEnable = 100;
  p.speedLimit = 0;
  // An unset device limit is written as "none", while a speed limit of 0 drops its part of the
  // line altogether.
  EXPECT_EQ(planSummaryLine(p), "Traffic usage: 100 GB  |  Device limit: none");
  p.deviceLimit = 3;
  p.speedLimit = 200;
  EXPECT_EQ(planSummaryLine(p), "Traffic usage: 100 GB  |  Device limit: 3  |  Speed limit: 200 Mbps");
  EXPECT_EQ(formatMoney(-5, "¥"), "¥-0.05");
  // The smallest 64-bit value has no positive counterpart of the same width, so the formatter
  // cannot simply negate the amount. The sign goes after the currency symbol.
  EXPECT_EQ(formatMoney(INT64_MIN, "$"), "$-92233720368547758.08");
}

TEST_F(StoreQuickTest, PaymentMethodIconsFollowTheirContentAndFallBackToTheWallet) {
  const QByteArray png = pngBytes();
  // Path, file name and content type are made to disagree with the bytes: a PNG under an svg
  // folder, and an SVG named .png and sent as plain text. The icon has to go by what it actually
  // receives.
  panel_.route("GET", "/icons/svg/card", answerWith(200, png.toStdString(), "image/png"));
  panel_.route("GET", "/icons/alipay.png", answerWith(200, kSvg.toStdString(), "text/plain"));
  panel_.route("GET", "/icons/typed", answerWith(200, "<?xml version=\"1.0\"?>" + kSvg.toStdString(), "image/svg+xml"));
  panel_.route("GET", "/icons/missing.SVG", answerWith(404, "no"));
  signInWithPlans("[]");
  struct Case {
    QString url;
    const char* state;
    bool svg;
  };
  const QString base = QString::fromStdString(panel_.base());
  // The expected state is "image" when the bytes can be drawn and "wallet" when there is no
  // address, the download fails or the data is no picture. The last case decodes well as base64
  // but holds ordinary text. The svg flag is expected to be false whenever the wallet is shown.
  const Case cases[] = {
      {"", "wallet", false},
      {"data:image/png;base64," + QString::fromLatin1(png.toBase64()), "image", false},
      {"data:image/svg+xml;base64," + QString::fromLatin1(kSvg.toBase64()), "image", true},
      // Not base64: taken as an address, which is no web address.
      {"data:image/png;base64,@@@", "wallet", false},
      {base + "/icons/svg/card", "image", false},
      {base + "/icons/alipay.png", "image", true},
      {base + "/icons/typed", "image", true},
      {base + "/icons/missing.SVG", "wallet", false},
      {"data:image/png;base64," + QString::fromLatin1(QByteArray("not an image").toBase64()), "wallet", false},
  };
  open("import Tarvolen.Account.Views", "PaymentMethodIcon { id: v }");
  auto* item = qobject_cast<PaymentMethodIconItem*>(find(QStringLiteral("paymentMethodIconItem")));
  ASSERT_TRUE(item);
  for (const auto& k : cases) {
    item->setIconUrl(k.url);
    // The same item serves every case, so setIconUrl must leave the former state before it
    // returns. Otherwise this wait would end at once on the result of the previous address.
    ASSERT_TRUE(tarvolen::testing::waitFor([&] { return item->stateName() != "loading"; })) << k.url.toStdString();
    EXPECT_EQ(item->stateName(), k.state) << k.url.toStdString();
    EXPECT_EQ(item->svg(), k.svg) << k.url.toStdString();
    settle();
    // The drawn wallet has to agree with the state: visible in the wallet state and hidden in the
    // others.
    EXPECT_EQ(view->property("state").toString() == "wallet", shown("paymentMethodIconWallet")) << k.url.toStdString();
  }
  // One address means one download, so finding out the kind of picture must not cost a second
  // request.
  EXPECT_EQ(panel_.count("GET", "/icons/svg/card"), 1u);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

TEST_F(StoreQuickTest, ThePaymentAndOrdersPagesShowTheirTilesAndCards) {
  panel_.route("GET", "/api/v1/user/order/getPaymentMethod",
               ok(R"([{"id":1,"name":"Alipay","handling_fee_fixed":100},{"id":2,"name":"Card"}])"));
  panel_.route("GET", "/api/v1/user/order/fetch",
               ok(R"([{"trade_no":"T-1","total_amount":1000,"status":0},{"trade_no":"T-2","total_amount":500,"status":3}])"));
  signInWithPlans("[]");
  PaymentPageState payment(*c, PanelOrder{"T-1", "Pro", 10000, 0, PanelOrderStatus::pending, {}},
                           OrderPriceQuote{10000, 10000, 0, 0}, "Pro");
  // The methods come from the panel, so the page is opened only once the state holds its list and
  // the tiles can be counted right away.
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return payment.body() == "list"; }));
  open("import Tarvolen.Account.Store", "PaymentPage { id: v; anchors.fill: parent; payment: paymentState }", 800, 900,
       {{QStringLiteral("paymentState"), QVariant::fromValue<QObject*>(&payment)}});
  EXPECT_EQ(all(QStringLiteral("paymentMethodTile")).size(), 2u);
  // Both tiles have a fee line, including the method for which the panel sent no fee.
  EXPECT_EQ(all(QStringLiteral("paymentFeeLine")).size(), 2u);
  EXPECT_FALSE(shown("noPaymentMethods"));
  EXPECT_TRUE(warnings().empty()) << firstWarning();

  OrdersPageState orders(*c);
  ASSERT_TRUE(tarvolen::testing::waitFor([&] { return orders.body() == "list"; }));
  // Opening again replaces the window, so the counts below see the orders page alone.
  open("import Tarvolen.Account.Store", "OrdersPage { id: v; anchors.fill: parent; orders: ordersState }", 800, 900,
       {{QStringLiteral("ordersState"), QVariant::fromValue<QObject*>(&orders)}});
  EXPECT_EQ(all(QStringLiteral("orderCard")).size(), 2u);
  // Only the pending order offers its actions.
  std::size_t payNow = 0;
  // Of the two orders, T-1 has status 0 and is still pending, while T-2 has status 3 and is
  // completed, which leaves one button.
  for (QQuickItem* b : all(QStringLiteral("payNow"))) payNow += b->isVisible();
  EXPECT_EQ(payNow, 1u);
  EXPECT_TRUE(warnings().empty()) << firstWarning();
}

}  // namespace
}  // namespace tarvolen::account::testing
