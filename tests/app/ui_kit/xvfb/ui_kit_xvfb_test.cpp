// The kit's views in a real window under Xvfb, drawn with OpenGL, light and dark: each dialog, the page in search
// mode, both sheets and a two-level menu. The PNGs are kept; the checks read the structure (geometry of named
// items, texts, a few sampled colours), never whole pixels.
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>
#include <QCoro/QCoroTask>

#include "app/ui_kit/app_routes.h"
#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// Opens the dialogs, the page, the sheets and the menu in a real window, measures named items and
// samples pixels of a grab. SetUp loads the harness, applies the theme and takes the navigator on
// which routes open. Most tests start a route with open(), whose coroutine stores result_ and
// done_ when the route ends, wait for an item to appear or settle, take a shot, check it and
// finish with closeWithEscape(), which waits on done_. The plugin is imported by name because a
// static QML plugin must be referred to in order to be linked in.
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;
using tarvolen::testing::findVisibleItem;

// One server for the whole process, started on first use and shared by the tests.
tarvolen::testing::XServer& xServer() {
  static tarvolen::testing::XServer server(XVFB, nullptr, "1280x800x24");
  return server;
}

QGuiApplication& app() { return tarvolen::testing::openGlApp("app_ui_kit_xvfb_test"); }

using tarvolen::testing::pump;
using tarvolen::testing::waitFor;

// Searches visual children (popups live in the overlay, outside the page's tree).
struct Theme {
  // Ends up in both the PNG's name and the test's name, so the two themes do not overwrite each
  // other's shots.
  const char* name;
  bool dark;
};
constexpr Theme kThemes[] = {{"light", false}, {"dark", true}};

// Each test gets a fresh engine and window; the X server is shared between them.
class UiKitXvfbTest : public ::testing::TestWithParam<Theme> {
 protected:
  void SetUp() override {
    // The server must be up before app(), because the application connects to a display when it is
    // created. A failed assertion in SetUp also keeps the test body from running.
    ASSERT_TRUE(xServer().ok());
    app();
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    engine_ = std::make_unique<QQmlApplicationEngine>();
    // Lets the harness find QML modules that are compiled in as resources under /qt/qml.
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->load(QUrl::fromLocalFile(QStringLiteral(HARNESS_DIR "/Harness.qml")));
    // load() returns nothing; a QML error shows as an empty list of root objects.
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    window_->setProperty("dark", GetParam().dark);
    // Until the window is exposed nothing is rendered, so neither transitions nor grabs could be
    // relied on.
    ASSERT_TRUE(waitFor([this] { return window_->isExposed(); }));
    navigator_ = window_->property("navigator").value<QQuickItem*>();
    ASSERT_TRUE(navigator_);
    pump(300ms);
  }
  void TearDown() override {
    // The tasks go first, while the window and navigator their routes use still exist; the engine
    // then takes the window with it.
    tasks_.clear();
    engine_.reset();
  }

  // The search starts one level above the content item when there is a parent, so that popups in
  // the overlay are found as well. It gives null when nothing matches, which some tests use to
  // check that an item is gone.
  QQuickItem* item(const char* name) { return findVisibleItem(window_->contentItem()->parentItem() ? window_->contentItem()->parentItem() : window_->contentItem(), QString::fromLatin1(name)); }
  // The pause gives running transitions time to end before the grab. The file is named after the
  // subject and the theme, such as menu_dark.png.
  QImage shot(const std::string& what) {
    pump(450ms);
    QImage image = window_->grabWindow();
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromStdString(what + "_" + GetParam().name) +
               QStringLiteral(".png"));
    return image;
  }
  // Takes scene coordinates, while the grab is in device pixels: at a ratio of 2 the point (10, 6)
  // is read at (20, 12).
  QColor pixel(const QImage& image, QPointF at) {
    const double r = image.devicePixelRatio();
    return image.pixelColor(int(at.x() * r), int(at.y() * r));
  }
  QColor pageColor() { return item("pageBackground")->property("color").value<QColor>(); }
  // Opens a route through the C++ opener; its result lands in result_.
  void open(std::function<QCoro::Task<std::optional<QVariant>>()> opener) {
    // Cleared before each opening, because one test may open several routes in turn and must not
    // read the answer of the previous one.
    done_ = false;
    result_.reset();
    // The coroutine runs at once up to its first suspension; its task is kept until TearDown.
    tasks_.push_back(run(std::move(opener)));
  }
  // A member coroutine: its argument lives in the coroutine's frame.
  QCoro::Task<void> run(std::function<QCoro::Task<std::optional<QVariant>>()> opener) {
    auto r = co_await opener();
    result_ = r;
    // Set after result_, so whoever sees done_ true can read the answer.
    done_ = true;
  }
  // Closes the open route as its barrier does.
  void closeWithEscape() {
    // Routes are recognised among the navigator's children by an object name ending in "Route". No
    // key is sent; their close method is invoked directly.
    for (QObject* o : navigator_->children()) {
      if (o->objectName().endsWith(u"Route")) QMetaObject::invokeMethod(o, "close");
    }
    // Waits for the coroutine to resume, not just for the view to vanish, so result_ is final when
    // this returns.
    ASSERT_TRUE(waitFor([this] { return done_; }));
    pump(300ms);
  }
  // Open transitions scale a popup up to its size. Under load frames, not the clock, drive them, so a fixed pause
  // does not always see them end: wait until the item is drawn at its own width and stays so.
  bool waitDrawnAtFullSize(const char* name) {
    // Maps both ends of the item's width into the scene: at a scale of 0.9 a width of 360 spans
    // only 324 there, and the two agree once the scale is 1.
    auto full = [&] {
      QQuickItem* i = item(name);
      return i && std::abs(i->mapToScene({i->width(), 0}).x() - i->mapToScene({0, 0}).x() - i->width()) < 0.01;
    };
    return waitFor([&] {
      // Checked twice, 100 ms apart, so that a scale which only passes through 1 does not count as
      // settled.
      if (!full()) return false;
      pump(100ms);
      return full();
    }, 10s);
  }
  void expectText(const char* name, const QString& text) {
    QQuickItem* i = item(name);
    // Stops here when the item is not found, before the pointer is used.
    ASSERT_TRUE(i) << name;
    EXPECT_EQ(i->property("text").toString(), text) << name;
  }

  // Owns the window and what lies below it; window_ and navigator_ only point into that tree and
  // are not valid after TearDown resets the engine.
  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  QQuickItem* navigator_ = nullptr;
  std::vector<QCoro::Task<void>> tasks_;
  bool done_ = false;
  std::optional<QVariant> result_;
};

// Opens three dialogs in turn on the same page, so each one must close completely before the next
// is measured.
TEST_P(UiKitXvfbTest, DialogsOverTheThirtyEightPercentBarrier) {
  // Read before a barrier covers the page, as the base for the expected dimmed colour.
  const QColor page = pageColor();
  struct Dialog {
    const char* shot;
    const char* name;
    QVariantMap props;
    QString title;
  };
  const QVariantMap keyValue{
      {QStringLiteral("title"), QStringLiteral("Add")},
      {QStringLiteral("keyField"), QVariantMap{{QStringLiteral("label"), QStringLiteral("Key")},
                                               {QStringLiteral("value"), QStringLiteral("User-Agent")}}},
      {QStringLiteral("valueField"), QVariantMap{{QStringLiteral("label"), QStringLiteral("Value")},
                                                 {QStringLiteral("value"), QStringLiteral("curl")}}}};
  for (const Dialog& d : {
           Dialog{"text_dialog", "TextInputDialog",
                  {{QStringLiteral("title"), QStringLiteral("Mixed port")},
                   {QStringLiteral("value"), QStringLiteral("7890")},
                   {QStringLiteral("resetValue"), QStringLiteral("7891")},
                   {QStringLiteral("labelText"), QStringLiteral("Port")}},
                  QStringLiteral("Mixed port")},
           Dialog{"key_value_dialog", "KeyValueDialog", keyValue, QStringLiteral("Add")},
           Dialog{"palette_dialog", "ColorPaletteDialog", {}, QStringLiteral("Palette")},
       }) {
    // The row is captured by value, as the opener is stored in a coroutine that outlasts this
    // statement.
    open([this, d] { return showAppDialog(uiKitView(QString::fromLatin1(d.name)), d.props, navigator_); });
    const char* objectName = std::string_view(d.name) == "TextInputDialog"      ? "textInputDialog"
                             : std::string_view(d.name) == "KeyValueDialog"     ? "keyValueDialog"
                                                                                 : "colorPaletteDialog";
    // Must come before the box is measured: while the dialog is still scaled, its mapped corner
    // and its own size do not belong together.
    ASSERT_TRUE(waitDrawnAtFullSize(objectName)) << d.name;
    const QImage image = shot(d.shot);
    QQuickItem* dialog = item(objectName);
    ASSERT_TRUE(dialog);
    const QRectF box(dialog->mapToScene({0, 0}), dialog->size());
    EXPECT_EQ(box.width(), 360) << d.shot;
    EXPECT_NEAR(box.center().x(), window_->width() / 2.0, 1) << d.shot;
    EXPECT_NEAR(box.center().y(), window_->height() / 2.0, 1) << d.shot;
    EXPECT_LE(box.height(), 500) << d.shot;
    expectText("dialogTitle", d.title);
    // The barrier: black at 38 % over the page, away from the dialog and the list text.
    const QColor barrier = pixel(image, {window_->width() - 6.0, window_->height() - 6.0});
    // Black at 38 % leaves 62 % of each channel: a base of 250 should come out at 155, give or
    // take 3 for rounding.
    for (auto [got, base] : {std::pair{barrier.red(), page.red()}, std::pair{barrier.green(), page.green()},
                             std::pair{barrier.blue(), page.blue()}}) {
      EXPECT_NEAR(got, base * 0.62, 3) << d.shot;
    }
    // The panel is drawn: its middle is not the barrier's colour.
    EXPECT_NE(pixel(image, {box.center().x(), box.top() + 8}).rgb(), barrier.rgb()) << d.shot;
    closeWithEscape();
    // Closing without an answer must give no value at all, not an empty one.
    EXPECT_FALSE(result_.has_value()) << d.shot;
  }
  expectText("pageTitle", QStringLiteral("Connections"));
}

TEST_P(UiKitXvfbTest, ConfirmDialogAnswersAndItsButtonsLineUpRight) {
  // Starts as the opposite of the expected answer, so the false at the end can only come from the
  // dialog.
  bool answer = true;
  bool finished = false;
  // The captures live in this lambda object, not in the coroutine's frame, so it is a named local
  // that stays alive while the coroutine is suspended.
  auto run = [&]() -> QCoro::Task<void> {
    answer = co_await showConfirmDialog(QStringLiteral("Delete the selected rules?"), std::nullopt, true, navigator_);
    finished = true;
  };
  QCoro::Task<void> task = run();
  ASSERT_TRUE(waitDrawnAtFullSize("confirmDialog"));
  shot("confirm_dialog");
  // No title was passed, so the dialog falls back to "tip".
  expectText("dialogTitle", QStringLiteral("tip"));
  QQuickItem* cancel = item("cancelButton");
  QQuickItem* confirm = item("confirmButton");
  ASSERT_TRUE(cancel && confirm);
  const double cancelRight = cancel->mapToScene({cancel->width(), 0}).x();
  // Cancel stands to the left of confirm with a gap of 8 between them; the next check puts
  // confirm's right edge on that of the action row.
  EXPECT_NEAR(confirm->mapToScene({0, 0}).x() - cancelRight, 8, 0.5);
  QQuickItem* actions = item("dialogActions");
  EXPECT_NEAR(confirm->mapToScene({confirm->width(), 0}).x(), actions->mapToScene({actions->width(), 0}).x(), 0.5);
  // Emits the button's signal directly, so no pointer position is involved.
  QMetaObject::invokeMethod(cancel, "clicked");
  ASSERT_TRUE(waitFor([&] { return finished; }));
  EXPECT_FALSE(answer);
}

TEST_P(UiKitXvfbTest, PageInSearchMode) {
  // The page's state object is reached through a property and driven by name through the
  // meta-object system, as its C++ type is not included here.
  QObject* scaffold = item("harnessPage")->property("scaffold").value<QObject*>();
  ASSERT_TRUE(scaffold);
  QMetaObject::invokeMethod(scaffold, "enterSearch");
  scaffold->setProperty("searchText", QStringLiteral("example.com"));
  QMetaObject::invokeMethod(scaffold, "addKeyword", Q_ARG(QString, QStringLiteral("example.com")));
  const QImage image = shot("page_search");
  QQuickItem* field = item("searchField");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->property("text").toString(), u"example.com");
  // The search field takes the title's place, so the title must not be found.
  EXPECT_EQ(item("pageTitle"), nullptr);
  QQuickItem* bar = item("pageTitleBar");
  EXPECT_EQ(bar->height(), 56);
  // The search look: a white bar by day, dark grey by night.
  const QColor look = pixel(image, {window_->width() / 2.0 + 200, 6});
  // The sample lies 6 below the top, inside the bar's height of 56, and 200 right of the middle.
  EXPECT_EQ(look.rgb(), GetParam().dark ? qRgb(0x2B, 0x2B, 0x2B) : qRgb(0xFF, 0xFF, 0xFF));
  QQuickItem* chip = item("keywordChip");
  ASSERT_TRUE(chip);
  // 16 from the left and 16 below the bar, so at (16, 72).
  EXPECT_EQ(chip->mapToScene({0, 0}), QPointF(16, 56 + 16));
  ASSERT_TRUE(item("searchCloseButton"));
  EXPECT_EQ(item("searchButton"), nullptr);
}

TEST_P(UiKitXvfbTest, SideSheetSlidesInFromTheRightOverABlurredPage) {
  SideSheetOptions options;
  options.blur = true;
  open([this, options] {
    return showSideSheet(QUrl::fromLocalFile(QStringLiteral(HARNESS_DIR "/SheetContent.qml")), {}, options,
                         navigator_);
  });
  // The panel exists from the start of its slide, so finding it is not enough; the next wait holds
  // until its left edge is within half a pixel of its resting place.
  ASSERT_TRUE(waitFor([&] { return item("SideSheet child") != nullptr; }));
  QQuickItem* panel = item("SideSheet child");
  ASSERT_TRUE(waitFor([&] { return std::abs(panel->mapToScene({0, 0}).x() - (window_->width() - 360)) < 0.5; }));
  const QImage image = shot("side_sheet");
  EXPECT_EQ(panel->width(), 360);
  EXPECT_EQ(panel->height(), window_->height());
  EXPECT_EQ(panel->mapToScene({0, 0}).x(), window_->width() - 360);
  ASSERT_TRUE(item("sideSheetBlur"));
  expectText("sheetTitle", QStringLiteral("Proxy group"));
  // With an action the close button leads.
  QQuickItem* close = item("sheetCloseButton");
  ASSERT_TRUE(close);
  // Within 60 of the panel's left edge counts as leading; a trailing button would sit near the
  // right end of the 360.
  EXPECT_LT(close->mapToScene({0, 0}).x(), window_->width() - 360 + 60);
  // The barrier darkens the page (black at 54 % over a blurred copy).
  const QColor behind = pixel(image, {20, window_->height() - 10.0});
  // Black at 54 % leaves about 46 % of the lightness. The limit of 60 % allows for the blur mixing
  // in neighbouring colours.
  EXPECT_LT(behind.lightness(), pageColor().lightness() * 0.6);
  closeWithEscape();
}

TEST_P(UiKitXvfbTest, BottomSheetWithHandleAndHeader) {
  open([this] {
    return showBottomSheet(QUrl::fromLocalFile(QStringLiteral(HARNESS_DIR "/SheetContent.qml")), {}, navigator_);
  });
  ASSERT_TRUE(waitFor([&] { return item("bottomSheetHeader") != nullptr; }));
  shot("bottom_sheet");
  QQuickItem* handle = item("dragHandle");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->size(), QSizeF(28, 4));
  QQuickItem* header = item("bottomSheetHeader");
  // 14 is half the handle's width of 28, so this compares the two centres.
  EXPECT_NEAR(handle->mapToScene({14, 0}).x(), header->mapToScene({header->width() / 2, 0}).x(), 0.5);
  // Taken relative to the header, so the distance does not depend on how high the sheet stands.
  EXPECT_EQ(handle->mapToScene({0, 0}).y() - header->mapToScene({0, 0}).y(), 6);
  QQuickItem* bar = item("sheetTitleBar");
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->height(), 48);
  expectText("sheetTitle", QStringLiteral("Proxy group"));
  closeWithEscape();
}

// Checks the menu's place in the window first, then enters the sub-list through its own entry.
TEST_P(UiKitXvfbTest, TwoLevelMenu) {
  QMetaObject::invokeMethod(window_, "openMenu");
  ASSERT_TRUE(waitDrawnAtFullSize("harnessMenu"));
  QImage image = shot("menu");
  QQuickItem* menu = item("harnessMenu");
  const QRectF box(menu->mapToScene({0, 0}), menu->size());
  EXPECT_GE(box.width(), 200);
  // The right edge keeps the same margin of 16 that PopupPlacement applies, with half a pixel for
  // rounding.
  EXPECT_LE(box.right(), window_->width() - 16 + 0.5);
  EXPECT_GE(box.top(), 0);
  // Open the sub-list through its entry.
  QQuickItem* level = item("menuRoot");
  ASSERT_TRUE(level);
  QQuickItem* mainList = item("mainList");
  QQuickItem* moveTo = nullptr;
  // Entries sit two levels below the list, inside row items, and share one object name, so the
  // wanted one is told apart by the label of its JS entry object.
  for (QQuickItem* row : mainList->childItems()) {
    for (QQuickItem* e : row->childItems()) {
      if (e->objectName() == u"menuEntry" && e->property("entry").value<QJSValue>().property(QStringLiteral("label")).toString() == u"Move to")
        moveTo = e;
    }
  }
  ASSERT_TRUE(moveTo);
  QMetaObject::invokeMethod(moveTo, "clicked");
  QObject* levelState = level->property("levelState").value<QObject*>();
  ASSERT_TRUE(levelState);
  // Waits for both the state's flag and the page itself, since the flag alone does not prove that
  // the sub-list is on screen.
  ASSERT_TRUE(waitFor([&] { return levelState->property("showSub").toBool() && item("subPage"); }));
  image = shot("menu_sub");
  expectText("subTitle", QStringLiteral("Move to"));
  ASSERT_TRUE(item("subBack"));
}

// Runs each test once per theme and uses the theme's name as suffix, as in
// Themes/UiKitXvfbTest.TwoLevelMenu/dark. GoogleTest accepts only letters, digits and underscores
// there.
INSTANTIATE_TEST_SUITE_P(Themes, UiKitXvfbTest, ::testing::ValuesIn(kThemes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolen::ui_kit
