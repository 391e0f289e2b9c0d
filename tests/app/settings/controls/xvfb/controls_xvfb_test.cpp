// The shared controls in a real window under Xvfb, drawn with OpenGL, light and dark: the cards, a switch tile,
// the option picker, the action menu's panel, the framed dialogs (the frame's blur, gradient and shadow sampled)
// and the open tile, checked by structure and a few sampled colours; no QML warning. The confirmation shows
// outside text as its characters: an image tag in it loads nothing.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTcpServer>
#include <QtQml/QQmlExtensionPlugin>
#include <QCoro/QCoroTask>

#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// Loads a harness scene afresh for each test and theme, clicks controls by object name, waits
// until they are drawn at full size, then checks item properties and pixels of a grabbed frame.
// The theme fixture owns the engine and reaches the window and navigator through it; dialogs find
// that navigator through a QML singleton set during set-up. A second fixture puts a state
// container behind a small inline window and drives one card by changing a provider. Both swap in
// a collecting message handler and check its list last, once the QML objects are gone. The X
// server must run before the application is created.
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)

namespace tarvolen::settings {
namespace {

using namespace std::chrono_literals;
using tarvolen::testing::findVisibleItem;
using tarvolen::testing::pump;
using tarvolen::testing::waitFor;

// The server starts at the first call and, being a function-local static, is shared by both
// fixtures and lives until the process ends.
tarvolen::testing::XServer& xServer() {
  static tarvolen::testing::XServer server(XVFB, nullptr, "1280x800x24");
  return server;
}

// Call it only after `xServer().ok()` has passed: a QGuiApplication connects to its display while
// it is being constructed.
QGuiApplication& app() { return tarvolen::testing::openGlApp("app_settings_controls_xvfb_test"); }

// Joins the collected messages into one string, so a failure prints them together. The list is
// shared by the whole process, which is why each set-up clears it first.
void expectNoWarnings() {
  std::string all;
  for (const std::string& w : tarvolen::testing::warnings()) all += w + "\n";
  EXPECT_TRUE(all.empty()) << all;
}

// One run of the parameterised tests. `name` ends up both in the screenshot's file name and in the
// test's name, so it has to be unique and made of letters, digits or underscores; `dark` is copied
// to the harness window.
struct Theme {
  const char* name;
  bool dark;
};
constexpr Theme kThemes[] = {{"light", false}, {"dark", true}};

// The engine owns the window and everything in it, so `window_` and `navigator_` are plain
// pointers that are valid only from a successful `SetUp` until `TearDown` resets the engine.
class ControlsXvfbTest : public ::testing::TestWithParam<Theme> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xServer().ok());
    app();
    // Emptied before the collecting handler goes in, and the handler goes in before the harness is
    // loaded, so messages from loading count against this test and older ones do not.
    tarvolen::testing::warnings().clear();
    previous_ = qInstallMessageHandler(&tarvolen::testing::collect);
    // QImage::save does not create directories, so the folder has to exist before the first
    // `shot`.
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
    engine_ = std::make_unique<QQmlApplicationEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine_->load(QUrl::fromLocalFile(QStringLiteral(HARNESS_DIR "/Harness.qml")));
    // A harness that fails to load throws nothing; it only leaves the engine without root objects.
    ASSERT_FALSE(engine_->rootObjects().isEmpty());
    window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
    ASSERT_TRUE(window_);
    window_->setProperty("dark", GetParam().dark);
    // Nothing is drawn before the window is exposed, and the waits and grabs below depend on drawn
    // frames.
    ASSERT_TRUE(waitFor([this] { return window_->isExposed(); }));
    navigator_ = window_->property("navigator").value<QQuickItem*>();
    AppDialogsSetRoot();
    pump(300ms);
  }
  void AppDialogsSetRoot() {
    // The tiles open their dialogs over the root navigator, as the root view registers it.
    const int type = qmlTypeId("Tarvolen.UiKit", 1, 0, "AppDialogs");
    // Fetched through the same engine that runs the harness, because a QML singleton exists once
    // per engine: an object from elsewhere would not be the one the tiles use.
    QObject* dialogs = engine_->singletonInstance<QObject*>(type);
    ASSERT_TRUE(dialogs);
    QMetaObject::invokeMethod(dialogs, "setRootNavigator", Q_ARG(QQuickItem*, navigator_));
  }
  // The engine goes while the collecting handler is still installed, so messages from tearing down
  // bindings are counted as well. The former handler is back before the expectation reports.
  void TearDown() override {
    tasks_.clear();
    engine_.reset();
    qInstallMessageHandler(previous_);
    expectNoWarnings();
  }
  // Searches from the content item for a visible item. The tests read a null result as "not
  // shown", and several of them wait for exactly that.
  QQuickItem* item(const char* name) { return findVisibleItem(window_->contentItem(), QString::fromLatin1(name)); }
  // Pumps 400 ms first so that running transitions can end, then grabs. "cards" in the dark run is
  // saved as cards_dark.png; the checks sample the returned image, never the file.
  QImage shot(const std::string& what) {
    pump(400ms);
    QImage image = window_->grabWindow();
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromStdString(what + "_" + GetParam().name) +
               QStringLiteral(".png"));
    return image;
  }
  // Scene coordinates are logical while the image holds device pixels. At a ratio of 2 the point
  // (10.5, 3) reads pixel (21, 6); fractions are cut off. The point must lie inside the window.
  QColor pixel(const QImage& image, QPointF at) {
    const double r = image.devicePixelRatio();
    return image.pixelColor(int(at.x() * r), int(at.y() * r));
  }
  // Waits out an opening animation that scales the item. The scene distance between its left and
  // right edges equals its width only at scale 1: an item 300 wide at scale 0.8 spans 240 and is
  // 60 off, far over the 0.01 allowed.
  bool waitDrawnAtFullSize(const char* name) {
    auto full = [&] {
      QQuickItem* i = item(name);
      return i && std::abs(i->mapToScene({i->width(), 0}).x() - i->mapToScene({0, 0}).x() - i->width()) < 0.01;
    };
    // Full size must hold twice, 100 ms apart, so a moment at scale 1 before an animation sets in
    // is not taken for its end. The item is looked up anew each time, since it may not exist yet.
    return waitFor([&] {
      if (!full()) return false;
      pump(100ms);
      return full();
    }, 10s);
  }
  // Closes whatever the navigator holds as QObject children with a name ending in "Route", then
  // pumps 300 ms so that closing transitions and code waiting for the route can proceed.
  void closeRoutes() {
    for (QObject* o : navigator_->children())
      if (o->objectName().endsWith(u"Route")) QMetaObject::invokeMethod(o, "close");
    pump(300ms);
  }

  std::unique_ptr<QQmlApplicationEngine> engine_;
  QQuickWindow* window_ = nullptr;
  QQuickItem* navigator_ = nullptr;
  std::vector<QCoro::Task<void>> tasks_;
  QtMessageHandler previous_ = nullptr;
};

TEST_P(ControlsXvfbTest, CardsAndTilesDrawTheirStates) {
  // Grabbed before the tile is clicked below, so the sampled pixels belong to the untouched scene.
  const QImage image = shot("cards");
  QQuickItem* card = item("harnessCard");
  QQuickItem* selected = item("harnessSelectedCard");
  ASSERT_TRUE(card && selected);
  // `border` is a grouped property, so its object is read first and the colour from that. This is
  // the colour asked for, not the one drawn, hence the exact comparison; `rgb()` leaves alpha out
  // of it.
  const QColor idleBorder = findVisibleItem(card, "cardSurface")->property("border").value<QObject*>()
                                ->property("color").value<QColor>();
  const QColor selectedBorder = findVisibleItem(selected, "cardSurface")->property("border").value<QObject*>()
                                    ->property("color").value<QColor>();
  EXPECT_EQ(idleBorder.rgb(), QColor(GetParam().dark ? "#33353a" : "#e2e2e9").rgb());
  EXPECT_EQ(selectedBorder.rgb(), QColor(GetParam().dark ? "#adc6ff" : "#356ff6").rgb());
  // The selected card's top edge is drawn in primary.
  const QPointF top = selected->mapToScene({selected->width() / 2, 0.5});
  // Half a unit below the top edge is the middle of the first pixel row, where a border one pixel
  // wide is drawn.
  const QColor drawn = pixel(image, top);
  const QColor primary(GetParam().dark ? "#adc6ff" : "#356ff6");
  // Antialiasing may blend the edge, so red and blue together may be up to 89 off. By day the idle
  // border #e2e2e9 would miss #356ff6 by 173 in red and 13 in blue, 186 in all, and fail.
  EXPECT_LT(std::abs(drawn.red() - primary.red()) + std::abs(drawn.blue() - primary.blue()), 90) << drawn.name().toStdString();
  ASSERT_TRUE(item("sectionHeader"));

  QQuickItem* tile = item("harnessSwitchTile");
  ASSERT_TRUE(tile);
  QMetaObject::invokeMethod(tile, "clicked");
  // The tile reports the value it wants, here false because it is on, and does not flip itself:
  // the harness only records the request, so the switch stays checked.
  EXPECT_EQ(window_->property("switched").toList(), QVariantList{false});
  EXPECT_TRUE(item("tileSwitch")->property("checked").toBool());

  const QString emoji = item("harnessEmoji")->property("text").toString();
  // Markup in the name arrives escaped, while the emoji still gets its own font: the text is rich
  // text, and only the control's own tags may act in it.
  EXPECT_TRUE(emoji.contains(u"&lt;b&gt;01&lt;/b&gt;"));
  EXPECT_TRUE(emoji.contains(u"font-family:'Twemoji'"));
}

TEST_P(ControlsXvfbTest, OptionPickerOpensOverTheNavigator) {
  QMetaObject::invokeMethod(item("harnessOptionsTile"), "clicked");
  ASSERT_TRUE(waitDrawnAtFullSize("optionPickerDialog"));
  shot("option_picker");
  QQuickItem* dialog = item("optionPickerDialog");
  EXPECT_LE(dialog->width(), 360);
  ASSERT_TRUE(findVisibleItem(dialog, "appDialogFrame"));
  // The frame takes the place of the plain panel; both visible in one dialog would mean two
  // backgrounds.
  EXPECT_FALSE(findVisibleItem(dialog, "dialogPanel"));
  EXPECT_TRUE(findVisibleItem(dialog, "frameShadow"));
  closeRoutes();
}

TEST_P(ControlsXvfbTest, ConfirmDialogShowsOutsideTextAsCharactersAndScrollsUnderItsButtons) {
  // Stands in for the host of the image. Without a port given, `listen` picks a free one, which
  // then goes into the message; a loaded image would show up as a connection.
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
  int requests = 0;
  QObject::connect(&server, &QTcpServer::newConnection, [&] { ++requests; });
  QString message = QStringLiteral("Group <img src=http://127.0.0.1:%1/x> failed\n").arg(server.serverPort());
  // Forty lines after the first make the text taller than its viewport, which the scrolling checks
  // further down need.
  for (int i = 0; i < 40; ++i) message += QStringLiteral("line %1 of the core's error\n").arg(i);
  bool answer = false;
  bool finished = false;
  // The coroutine reads its captures through this closure, so `run` has to outlive the task; being
  // declared first, it is also destroyed last.
  auto run = [&]() -> QCoro::Task<void> {
    answer = co_await ui_kit::showConfirmDialog(message, QStringLiteral("Error details"), true, navigator_,
                                                QStringLiteral("Retry"), QStringLiteral("Close"));
    finished = true;
  };
  // A QCoro task starts running when it is called, so the dialog is requested here and the
  // coroutine stops at its `co_await` until the dialog is answered.
  QCoro::Task<void> task = run();
  ASSERT_TRUE(waitDrawnAtFullSize("confirmDialog"));
  shot("confirm_long");
  // Together with the pump in `shot` this leaves a request time to arrive before the count is read
  // as zero.
  pump(300ms);
  EXPECT_EQ(requests, 0);
  QQuickItem* text = item("confirmMessage");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->property("text").toString(), message);
  EXPECT_EQ(text->property("textFormat").toInt(), 0);  // plain text
  QQuickItem* scroll = item("confirmMessageScroll");
  // The viewport stops growing at 200 and the rest is reached by scrolling.
  EXPECT_DOUBLE_EQ(scroll->height(), 200);
  EXPECT_LE(scroll->width(), 300);
  EXPECT_GT(scroll->property("contentHeight").toDouble(), 200);
  QQuickItem* confirm = item("confirmButton");
  QQuickItem* cancel = item("cancelButton");
  EXPECT_EQ(confirm->property("text").toString(), QStringLiteral("Retry"));
  EXPECT_EQ(cancel->property("text").toString(), QStringLiteral("Close"));
  // The position is noted before the text is scrolled by 300; finding it unchanged afterwards
  // proves that the buttons lie outside the scrolled area.
  const double buttonsAt = confirm->mapToScene({0, 0}).y();
  scroll->setProperty("contentY", 300);
  pump(100ms);
  EXPECT_DOUBLE_EQ(confirm->mapToScene({0, 0}).y(), buttonsAt);
  QMetaObject::invokeMethod(confirm, "clicked");
  ASSERT_TRUE(waitFor([&] { return finished; }));
  // `answer` starts as false, so true can only have come from the dialog's result.
  EXPECT_TRUE(answer);
}

// The action menu's panel: the scheme's surfaceContainer inside, the page darkened by its shadow just below it.
TEST_P(ControlsXvfbTest, ActionMenuIsASurfaceContainerCardWithAShadow) {
  const QImage image = shot("action_menu");
  QQuickItem* menu = item("harnessMenu");
  ASSERT_TRUE(menu);
  const QColor container(GetParam().dark ? "#1d2024" : "#edeef4");
  const QColor inside = pixel(image, menu->mapToScene({menu->width() - 6, menu->height() / 2}));
  // The tolerance is for all three channels together. The page is 37 away from the container by
  // night (12 + 13 + 12) and 34 by day, so a menu without its own fill would fail.
  EXPECT_LT(std::abs(inside.red() - container.red()) + std::abs(inside.green() - container.green()) +
                std::abs(inside.blue() - container.blue()),
            6)
      << inside.name().toStdString();
  if (GetParam().dark) {
    // The entries are clipped to the rounded card: its corner shows the page (by day the shadow tints it).
    const QColor page("#111318");
    // One unit in from the corner lies within the item's rectangle but outside the rounded
    // outline. It is compared by which colour it is nearer to, as the edge may be blended.
    const QColor corner = pixel(image, menu->mapToScene({1, 1}));
    auto distance = [](QColor a, QColor b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    };
    EXPECT_LT(distance(corner, page), distance(corner, container)) << corner.name().toStdString();
  } else {
    // Black on the dark page is lost: the shadow is checked by day.
    const QColor below = pixel(image, menu->mapToScene({menu->width() / 2, menu->height() + 5}));
    // Taken 60 below the menu as the undarkened reference for the point 5 below it.
    const QColor far = pixel(image, menu->mapToScene({menu->width() / 2, menu->height() + 60}));
    EXPECT_LT(below.lightness(), far.lightness() - 3) << below.name().toStdString() << " " << far.name().toStdString();
  }
}

// A framed dialog over stripes: inside its frame the stripes are blurred away while they stay sharp beside it;
// the gradient runs from the top-left corner, so by night the top edge is lighter at its left end than at its
// right; by day its shadow darkens the page just below it.
TEST_P(ControlsXvfbTest, FramedDialogBlursWhatIsBehindUnderADiagonalGradient) {
  // Set before the dialog opens, so the frame has sharp edges behind it to blur.
  window_->setProperty("stripes", true);
  bool finished = false;
  auto run = [&]() -> QCoro::Task<void> {
    const QUrl dialog = QUrl::fromLocalFile(QStringLiteral(HARNESS_DIR "/FramedDialog.qml"));
    const QVariantMap none;
    co_await ui_kit::showAppDialog(dialog, none, navigator_);
    finished = true;
  };
  QCoro::Task<void> task = run();
  ASSERT_TRUE(waitDrawnAtFullSize("framedDialog"));
  const QImage image = shot("framed_dialog");
  QQuickItem* frame = findVisibleItem(item("framedDialog"), "appDialogFrame");
  ASSERT_TRUE(frame);
  EXPECT_TRUE(findVisibleItem(frame, "frameBlur"));
  // The difference between the lightest and darkest pixel along a horizontal line, sampled at
  // every unit: large across sharp stripes, small where they are blurred. `x0` must not exceed
  // `x1`, as an empty range gives 0 - 255 = -255, which would satisfy an upper limit.
  auto spread = [&](double x0, double x1, double y) {
    int lo = 255, hi = 0;
    for (double x = x0; x <= x1; x += 1) {
      const int l = pixel(image, {x, y}).lightness();
      lo = std::min(lo, l);
      hi = std::max(hi, l);
    }
    return hi - lo;
  };
  QQuickItem* stripes = item("harnessStripes");
  ASSERT_TRUE(stripes);
  const double y = stripes->mapToScene({0, 50}).y();
  const QRectF f = frame->mapRectToScene({0, 0, frame->width(), frame->height()});
  // Ensures stripes to sample beside the frame: the range below starts 1 inside the stripes and
  // ends 3 before the frame, so more than 12 leaves over 8 units.
  ASSERT_GT(f.left(), stripes->mapToScene({0, 0}).x() + 12);
  EXPECT_GT(spread(stripes->mapToScene({0, 0}).x() + 1, f.left() - 3, y), 60) << "the stripes beside the frame";
  // Read on the same line as the sharp stripes, 40 in from both sides to keep clear of the frame's
  // edges.
  EXPECT_LT(spread(f.left() + 40, f.right() - 40, y), 12) << "the stripes under the frame";
  if (GetParam().dark) {
    // Along the top edge, inside the border and clear of the corners: the highlight at the left end, the tint
    // at the right. By day both are near white.
    const QColor left = pixel(image, {f.left() + 40, f.top() + 4});
    const QColor right = pixel(image, {f.right() - 40, f.top() + 4});
    EXPECT_GT(left.lightness(), right.lightness() + 4) << left.name().toStdString() << " " << right.name().toStdString();
  } else {
    const QColor below = pixel(image, {f.center().x(), f.bottom() + 6});
    const QColor far = pixel(image, {f.center().x(), f.bottom() + 70});
    EXPECT_LT(below.lightness(), far.lightness() - 2) << below.name().toStdString() << " " << far.name().toStdString();
  }
  closeRoutes();
  // The coroutine writes to `finished` by reference, so it must have ended before this function's
  // locals go.
  EXPECT_TRUE(waitFor([&] { return finished; }));
  window_->setProperty("stripes", false);
}

// Rows of one group in the window, sampled: the first rounds its top corners, the last its bottom ones, the middle
// none; a divider under the first two.
TEST_P(ControlsXvfbTest, ThreeGroupedRowsRoundOnlyTheGroupsEnds) {
  const QImage image = shot("grouped_rows");
  const QColor page(GetParam().dark ? "#111318" : "#f9f9ff");
  const QColor row(GetParam().dark ? "#282a2f" : "#e7e8ee");
  const QColor divider(GetParam().dark ? "#8e9099" : "#74777f");
  // Counts as the same colour below a summed difference of 30. Page and row are 69 apart by night
  // and 52 by day, so neither passes for the other, while slight blending is tolerated.
  auto near = [](QColor a, QColor b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 30;
  };
  struct Expect {
    bool topRound, bottomRound, divided;
  };
  // One entry per row, top to bottom. The checks compare for equality, so a corner rounded where
  // the table says false fails just like a missing one.
  const Expect rows[] = {{true, false, true}, {false, false, true}, {false, true, false}};
  for (int i = 0; i < 3; ++i) {
    QQuickItem* r = item(("harnessGroupRow" + std::to_string(i)).c_str());
    ASSERT_TRUE(r) << i;
    const double w = r->width(), h = r->height();
    auto at = [&](double x, double y) { return pixel(image, r->mapToScene({x, y})); };
    EXPECT_TRUE(near(at(w / 2, h / 2), row)) << i << " " << at(w / 2, h / 2).name().toStdString();
    // Both x values lie 1.5 in from a side. With y also 1.5 from an edge, a rounded corner shows
    // the page there and a square one the row.
    for (double x : {1.5, w - 1.5}) {
      EXPECT_EQ(near(at(x, 1.5), page), rows[i].topRound) << "row " << i << " top corner at " << x;
      EXPECT_EQ(near(at(x, h - 1.5), page), rows[i].bottomRound) << "row " << i << " bottom corner at " << x;
    }
    // The divider is looked for on the row's last pixel line. The last row expects none.
    EXPECT_EQ(near(at(w / 2, h - 0.5), divider), rows[i].divided) << "row " << i << " divider";
    // The divider keeps 14 from each side.
    EXPECT_FALSE(near(at(7, h - 0.5), divider)) << i;
  }
}

// The open tile by the window's layout: on the narrow one the content grows out of the row to the whole window
// and hands its result back when closed; on the wide one a side sheet 360 wide at the window's right edge.
TEST_P(ControlsXvfbTest, OpenTileGrowsIntoTheWindowWhenNarrowAndOpensASideSheetWhenWide) {
  state::GlobalAppState& global = state::GlobalAppState::instance();
  // The global state outlives a single test, so the second theme finds the container already made
  // when both run in one process.
  if (!global.container()) global.createContainer(models::initialAppState(0, models::Brightness::light), {});
  struct Case {
    double viewWidth;
    bool blur;
    bool narrow;
  };
  QObject* action = item("harnessOpenTile")->property("tileAction").value<QObject*>();
  ASSERT_TRUE(action);
  const int type = qmlTypeId("Tarvolen.UiKit", 1, 0, "AppDialogs");
  QObject* dialogs = engine_->singletonInstance<QObject*>(type);
  ASSERT_TRUE(dialogs);
  // Narrow, wide with a blurred background, and wide without blur. Each case has to leave the
  // window as it found it for the next one.
  for (const Case& c : {Case{500, true, true}, Case{1200, true, false}, Case{1200, false, false}}) {
    // The layout follows the size in this provider, not the real window, which keeps its size.
    // That is why the results below are measured against `window_` and not against 500 or 1200.
    global.container()->notifier(state::viewSizeProvider)->setState(models::ViewSize{c.viewWidth, 700});
    action->setProperty("blurBackground", c.blur);
    QMetaObject::invokeMethod(item("harnessOpenTile"), "clicked");
    ASSERT_TRUE(waitDrawnAtFullSize("openedContent")) << c.viewWidth;
    pump(400ms);
    shot(c.narrow ? "open_tile_narrow" : c.blur ? "open_tile_wide" : "open_tile_wide_clear");
    QQuickItem* content = item("openedContent");
    const QRectF drawn = content->mapRectToScene({0, 0, content->width(), content->height()});
    if (c.narrow) {
      EXPECT_FALSE(item("SideSheet child"));
      EXPECT_FALSE(item("pageRoute"));
      QQuickItem* box = item("containerBox");
      ASSERT_TRUE(box);
      const QRectF grown = box->mapRectToScene({0, 0, box->width(), box->height()});
      // The box, not only the content in it, must cover the whole window, measured in scene
      // coordinates after the growth has ended.
      EXPECT_NEAR(grown.left(), 0, 0.01);
      EXPECT_NEAR(grown.top(), 0, 0.01);
      EXPECT_NEAR(grown.width(), window_->width(), 0.01);
      EXPECT_NEAR(grown.height(), window_->height(), 0.01);
      EXPECT_DOUBLE_EQ(drawn.left(), 0);
      EXPECT_DOUBLE_EQ(drawn.width(), window_->width());
      // Closed with a value: the tile's result, then the container shrinks back into the row and goes.
      QMetaObject::invokeMethod(dialogs, "closeSheet", Q_ARG(QQuickItem*, content), Q_ARG(QVariant, QVariant(7)));
      // The result is recorded as soon as the sheet is asked to close, while the container may
      // still be shrinking; its disappearance is waited for separately.
      EXPECT_EQ(window_->property("opened").toList(), QVariantList{7});
      ASSERT_TRUE(waitFor([&] { return item("containerBox") == nullptr; }));
    } else {
      QQuickItem* panel = item("SideSheet child");
      ASSERT_TRUE(panel);
      EXPECT_DOUBLE_EQ(panel->width(), 360);
      EXPECT_NEAR(panel->mapToScene({panel->width(), 0}).x(), window_->width(), 0.5);
      EXPECT_LE(drawn.width(), 360);
      // Checked in both directions: the blur item exists exactly when the action asked for it.
      EXPECT_EQ(item("sideSheetBlur") != nullptr, c.blur);
      EXPECT_FALSE(item("containerBox"));
      closeRoutes();
    }
    // The old content must be gone before the next round, or `waitDrawnAtFullSize` would find it
    // instead of the new one.
    ASSERT_TRUE(waitFor([&] { return item("openedContent") == nullptr; }));
  }
}

// The card over a start-up container: the progress indicator while the address is detected, "No network"
// without one, else the address.
class IntranetIpCardTest : public state::testing::StateTest {
 protected:
  // The base set-up comes before `startup()`, whose container is then handed to QML; the window is
  // created later, in the test, so its bindings find the container in place.
  void SetUp() override {
    ASSERT_TRUE(xServer().ok());
    app();
    StateTest::SetUp();
    c = &startup();
    state::qml::setStateContainer(c);
    tarvolen::testing::warnings().clear();
    previous_ = qInstallMessageHandler(&tarvolen::testing::collect);
  }
  // The window goes before the engine that made its objects, and the container is withdrawn from
  // QML only after both, since bindings may read it until then. Remaining events are drained
  // before the base takes its state down.
  void TearDown() override {
    window_.reset();
    engine_.reset();
    qInstallMessageHandler(previous_);
    state::qml::setStateContainer(nullptr);
    state::testing::drainEvents();
    StateTest::TearDown();
    expectNoWarnings();
  }
  QQuickItem* shown(const char* name) { return findVisibleItem(window_->contentItem(), QString::fromLatin1(name)); }

  // Not owned: it points at the container that `startup()` returned by reference. `engine_` is
  // declared before `window_` so that implicit destruction also takes the window first.
  state::ProviderContainer* c = nullptr;
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  QtMessageHandler previous_ = nullptr;
};

TEST_F(IntranetIpCardTest, ThreeStates) {
  // An empty optional means detection is still running. It is set before the window exists, so the
  // card is first built in that state.
  c->notifier(state::localIpProvider)->setState(std::nullopt);
  engine_ = std::make_unique<QQmlEngine>();
  std::string error;
  window_.reset(tarvolen::testing::createWindow(
      *engine_,
      QByteArrayLiteral("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Controls\n"
                        "Window { visible: true; width: 400; height: 300\n"
                        "  IntranetIpCard { width: 300 } }"),
      error));
  ASSERT_TRUE(window_) << error;
  ASSERT_TRUE(waitFor([&] { return shown("intranetIpProgress") != nullptr; }));
  EXPECT_FALSE(shown("intranetIpText"));
  QQuickItem* card = shown("intranetIpCard");
  EXPECT_GT(card->height(), 100);

  // An empty string is a finished detection without an address, distinct from the empty optional
  // above.
  c->notifier(state::localIpProvider)->setState(std::optional<std::string>(""));
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* t = shown("intranetIpText");
    return t && t->property("text").toString() == QStringLiteral("No network");
  }));
  c->notifier(state::localIpProvider)->setState(std::optional<std::string>("192.168.1.23"));
  // The text item is looked up on every poll rather than kept, because it does not exist in every
  // state.
  ASSERT_TRUE(waitFor([&] {
    QQuickItem* t = shown("intranetIpText");
    return t && t->property("text").toString() == QStringLiteral("192.168.1.23");
  }));
  ASSERT_TRUE(waitFor([&] { return shown("intranetIpProgress") == nullptr; }));
}

// The suffix is the theme's name, giving for example
// Themes/ControlsXvfbTest.OptionPickerOpensOverTheNavigator/dark.
INSTANTIATE_TEST_SUITE_P(Themes, ControlsXvfbTest, ::testing::ValuesIn(kThemes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvolen::settings
