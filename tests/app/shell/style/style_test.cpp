/*
 * Checks the application's Qt Quick Controls style in three ways: by reading properties of
 * controls made without a window, by rendering shadow images directly and examining their alpha,
 * and by clicking, typing and grabbing pixels in a shown window. The QML lives in string
 * constants, and the fixtures find its objects by objectName. Colours enter through the
 * Theme.colors map, which the tests also replace to see that the controls follow. The program has
 * its own main because the style and the rendering backend must be chosen before any control is
 * loaded.
 */
#include <QColor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QSignalSpy>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

#include "app/shell/style/box_shadow.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)

namespace {

// Controls made under the application's style, with the scheme roles the root frame would set.
constexpr const char* kControls = R"(
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
Item {
    function setColors(c) { Theme.colors = c }
    Component.onCompleted: Theme.colors = { primary: "#ff0000", onPrimary: "#00ff00", surface: "#101010",
                                            outlineVariant: "#0000ff", onSurface: "#eeeeee",
                                            surfaceContainerHigh: "#202020", primaryContainer: "#00ffff",
                                            onPrimaryContainer: "#112233", shadow: "#400000" }
    Button { objectName: "filled"; highlighted: true; text: "Go" }
    Button { objectName: "text"; flat: true; text: "Go" }
    Button { objectName: "outlined"; text: "Go" }
    ToolButton { objectName: "icon" }
    Frame { objectName: "card" }
    TextField { objectName: "field" }
    Switch { objectName: "switch" }
    Slider { objectName: "slider" }
    SegmentedButtonGroup {
        objectName: "modes"
        width: 330
        currentIndex: 1
        SegmentedButton { objectName: "rule"; text: "Rule" }
        SegmentedButton { objectName: "global"; text: "Global" }
        SegmentedButton { objectName: "direct"; text: "Direct" }
    }
    Dialog { objectName: "dialog" }
    Menu { objectName: "menu" }
}
)";

class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Lets the engine find modules that are compiled into the resources under /qt/qml.
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    component_ = std::make_unique<QQmlComponent>(&engine_);
    // The text has no file of its own; this URL serves as its base address and appears in error
    // messages.
    component_->setData(kControls, QUrl(QStringLiteral("qrc:/style_test.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component_->create()));
    ASSERT_TRUE(root_) << component_->errorString().toStdString();
  }
  QQuickItem* control(const char* name) { return root_->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  QQuickItem* part(const char* name, const char* which) {
    // Looked up as a plain QObject because Dialog and Menu are popups, not items; control() would
    // give null for them.
    QObject* c = root_->findChild<QObject*>(QString::fromLatin1(name));
    return c ? c->property(which).value<QQuickItem*>() : nullptr;
  }
  static QQuickItem* child(QQuickItem* in, const char* name) {
    return in ? in->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
  }
  // The file an item was declared in.
  static QString source(QObject* o) { return o && qmlContext(o) ? qmlContext(o)->baseUrl().toString() : QString(); }
  // QQmlProperty follows grouped names such as border.width, which QObject::property does not.
  static QVariant read(QObject* o, const char* p) { return QQmlProperty(o, QString::fromLatin1(p)).read(); }

  // Declared first and so destroyed last, after the component and the objects that depend on it.
  QQmlEngine engine_;
  std::unique_ptr<QQmlComponent> component_;
  std::unique_ptr<QQuickItem> root_;
};

TEST_F(StyleTest, TheThemeTableControlsAreOursAndFollowTheScheme) {
  struct Case {
    const char* control;
    // The QML file that must have declared the background. This is what tells a control of this
    // style from one that fell back to another style and happens to look alike.
    QString file;
    double radius;
    QColor color;
    int borderWidth;
    // Lower bounds for the implicit size; 0 asks for nothing.
    double minWidth, minHeight;
  };
  const QColor none(Qt::transparent);
  // Dark is off: the glass fill is white at 68 %.
  const QColor glass = QColor::fromRgbF(1, 1, 1, 0.68f);
  for (const Case& c : {Case{"filled", "Button.qml", 18, QColor("#ff0000"), 0, 48, 44},
                        Case{"text", "Button.qml", 18, none, 0, 44, 42},
                        Case{"outlined", "Button.qml", 18, glass, 1, 48, 44},
                        Case{"icon", "ToolButton.qml", 16, none, 0, 42, 42},
                        Case{"card", "Frame.qml", 24, glass, 1, 0, 0},
                        Case{"field", "TextField.qml", 18, glass, 1, 0, 0}}) {
    QQuickItem* bg = part(c.control, "background");
    ASSERT_TRUE(bg) << c.control;
    EXPECT_TRUE(source(bg).endsWith("/Tarvolen/Style/" + c.file)) << c.control << " " << source(bg).toStdString();
    EXPECT_DOUBLE_EQ(read(bg, "radius").toDouble(), c.radius) << c.control;
    const QColor color = read(bg, "color").value<QColor>();
    // rgba() compares 8 bits per channel; comparing the QColor objects would also compare the
    // finer values they hold inside, which can differ for a colour made from fractions.
    EXPECT_EQ(color.rgba(), c.color.rgba()) << c.control << " " << color.name(QColor::HexArgb).toStdString();
    EXPECT_EQ(read(bg, "border.width").toInt(), c.borderWidth) << c.control;
    EXPECT_GE(control(c.control)->implicitWidth(), c.minWidth) << c.control;
    EXPECT_GE(control(c.control)->implicitHeight(), c.minHeight) << c.control;
  }
  // The filled button's label is on-primary; the field's outline is the outline-variant colour.
  EXPECT_EQ(control("filled")->property("ink").value<QColor>(), QColor("#00ff00"));
  // A flat button has no fill, so its label takes the primary colour itself; the outlined one uses
  // the on-surface colour.
  EXPECT_EQ(control("text")->property("ink").value<QColor>(), QColor("#ff0000"));
  EXPECT_EQ(control("outlined")->property("ink").value<QColor>(), QColor("#eeeeee"));
  EXPECT_EQ(read(part("field", "background"), "border.color").value<QColor>(), QColor("#0000ff"));
  EXPECT_EQ(control("filled")->property("leftPadding").toDouble(), 18);
  EXPECT_EQ(control("text")->property("topPadding").toDouble(), 10);
}

TEST_F(StyleTest, OtherControlsFallBackToMaterial) {
  for (const char* name : {"switch", "slider"}) {
    // The two controls name their moving part differently. The std::string makes this a comparison
    // of text, not of pointers.
    QQuickItem* indicator = part(name, name == std::string("switch") ? "indicator" : "handle");
    ASSERT_TRUE(indicator) << name;
    EXPECT_TRUE(source(indicator).contains("QtQuick/Controls/Material/")) << name << " " << source(indicator).toStdString();
  }
}

TEST_F(StyleTest, SegmentsFillByStateAndRoundOnlyTheRowsOuterCorners) {
  struct Case {
    const char* segment;
    bool checked;
    // The fill has one radius for all four corners, so a side that must look square is pushed 18
    // past the clipped background, where its round corners are cut off. For "global" on a
    // background 110 wide the fill starts at -18 and is 110 + 18 + 18 = 146 wide; "rule" starts at
    // 0 and is 128 wide, keeping its left corners round.
    double reachLeft, reachRight;  // how far the rounded fill runs past the segment, cut away
    bool divider;
  };
  const QColor glass = QColor::fromRgbF(1, 1, 1, 0.68f);
  // The primary container colour of the test's scheme, #00ffff, at 82 %.
  const QColor selected = QColor::fromRgbF(0, 1, 1, 0.82f);
  for (const Case& c : {Case{"rule", false, 0, 18, false}, Case{"global", true, 18, 18, true},
                        Case{"direct", false, 18, 0, true}}) {
    QQuickItem* segment = control(c.segment);
    ASSERT_TRUE(segment) << c.segment;
    EXPECT_EQ(segment->property("checked").toBool(), c.checked) << c.segment;
    // The group's width of 330 shared equally by three segments.
    EXPECT_DOUBLE_EQ(segment->width(), 110) << c.segment;
    QQuickItem* bg = part(c.segment, "background");
    // Without clipping, the part of the fill that runs past the segment would be drawn over its
    // neighbours.
    EXPECT_TRUE(read(bg, "clip").toBool()) << c.segment;
    QQuickItem* fill = child(bg, "segmentFill");
    ASSERT_TRUE(fill) << c.segment;
    EXPECT_EQ(read(fill, "color").value<QColor>().rgba(), (c.checked ? selected : glass).rgba()) << c.segment;
    EXPECT_EQ(read(fill, "border.width").toInt(), 1) << c.segment;
    EXPECT_EQ(read(fill, "border.color").value<QColor>(), QColor("#0000ff")) << c.segment;
    EXPECT_DOUBLE_EQ(read(fill, "radius").toDouble(), 18) << c.segment;
    EXPECT_DOUBLE_EQ(fill->x(), -c.reachLeft) << c.segment;
    EXPECT_DOUBLE_EQ(fill->width(), bg->width() + c.reachLeft + c.reachRight) << c.segment;
    EXPECT_EQ(child(bg, "segmentDivider")->isVisible(), c.divider) << c.segment;
    EXPECT_EQ(segment->property("ink").value<QColor>(), QColor(c.checked ? "#112233" : "#eeeeee")) << c.segment;
  }
  // A scheme without a primary container selects in the primary colour, its content on-primary.
  const QVariantMap bare{{"primary", "#ff0000"}, {"onPrimary", "#00ff00"}};
  // Theme is reached through the root item's own function. The call replaces the whole map, so the
  // roles left out of it are really missing and not kept from before.
  QMetaObject::invokeMethod(root_.get(), "setColors", Q_ARG(QVariant, bare));
  QQuickItem* fill = child(part("global", "background"), "segmentFill");
  EXPECT_EQ(read(fill, "color").value<QColor>().rgba(), QColor::fromRgbF(1, 0, 0, 0.82f).rgba());
  EXPECT_EQ(control("global")->property("ink").value<QColor>(), QColor("#00ff00"));
}

TEST_F(StyleTest, ShadowsLieUnderCardsDialogsAndMenusWithTheirRadius) {
  struct Case {
    const char* control;
    const char* shadow;
    double opacity, radius, blur;
  };
  for (const Case& c : {Case{"card", "cardShadow", 0.12, 24, 16}, Case{"dialog", "dialogShadow", 0.18, 28, 24},
                        Case{"menu", "menuShadow", 0.16, 20, 16}}) {
    QQuickItem* bg = part(c.control, "background");
    ASSERT_TRUE(bg) << c.control;
    auto* shadow = qobject_cast<tarvolen::shell::style::BoxShadow*>(child(bg, c.shadow));
    ASSERT_TRUE(shadow) << c.control;
    // A child with negative z is drawn beneath its parent, here beneath the background's own fill.
    EXPECT_LT(shadow->z(), 0) << c.control;
    EXPECT_DOUBLE_EQ(shadow->radius(), c.radius) << c.control;
    EXPECT_DOUBLE_EQ(shadow->blur(), c.blur) << c.control;
    EXPECT_GT(shadow->offsetY(), 0) << c.control;
    // Colour and opacity are checked apart: the colour exactly, the alpha with a tolerance because
    // it is rounded when stored.
    EXPECT_EQ(shadow->color().rgb(), QColor("#400000").rgb()) << c.control;
    EXPECT_NEAR(shadow->color().alphaF(), c.opacity, 0.005) << c.control;
    // The fill, border and radius above it stay as they were.
    EXPECT_DOUBLE_EQ(read(bg, "radius").toDouble(), c.radius) << c.control;
    // Changing the background afterwards shows that the shadow's radius follows it and is not a
    // value copied at creation.
    bg->setProperty("radius", 7);
    EXPECT_DOUBLE_EQ(shadow->radius(), 7) << c.control;
  }
}

// The shadow image's alpha at a point given against the shape's top-left corner.
int alphaAt(const tarvolen::shell::style::ShadowImage& s, int x, int y) {
  return qAlpha(s.image.pixel(s.origin + QPoint(x, y)));
}

TEST(ShadowImage, LiesOutsideTheShapeFallsDownAndFollowsTheCorners) {
  using tarvolen::shell::style::renderShadow;
  const QColor color = QColor::fromRgbF(0, 0, 0, 0.12f);
  for (double dpr : {1.0, 2.0}) {
    // A shape of 90 x 70 with radius 24, blur 16 and a shift of 4 downwards. Sizes are logical: at
    // a ratio of 2 the shape covers 180 x 140 image pixels, which is why w and h are scaled below.
    const auto s = renderShadow({90, 70}, 24, 16, 4, color, dpr);
    ASSERT_FALSE(s.image.isNull());
    // -1 means that the image was drawn whole on this axis and has no middle to stretch.
    ASSERT_EQ(s.sliceX, -1);
    ASSERT_EQ(s.sliceY, -1);
    const int w = int(90 * dpr), h = int(70 * dpr);
    int strongest = 0;
    for (int y = 0; y < s.image.height(); ++y) {
      for (int x = 0; x < s.image.width(); ++x) strongest = std::max(strongest, qAlpha(s.image.pixel(x, y)));
    }
    // The shadow must be visible, yet no pixel may be stronger than the colour itself: 0.12 x 255
    // = 30.6, hence the limit of 31.
    EXPECT_GT(strongest, 10) << dpr;
    EXPECT_LE(strongest, 31) << dpr;  // 12 % of 255
    // Nothing inside, even next to the edges.
    for (QPoint p : {QPoint(w / 2, h / 2), QPoint(2, h / 2), QPoint(w - 3, h / 2), QPoint(w / 2, 2),
                     QPoint(w / 2, h - 3)}) {
      EXPECT_EQ(alphaAt(s, p.x(), p.y()), 0) << dpr << " " << p.x() << "," << p.y();
    }
    // Right outside: stronger below than above, as the shadow is moved down; the sides alike.
    const int below = alphaAt(s, w / 2, h + 1), above = alphaAt(s, w / 2, -2);
    // Rows -2 and h + 1 are both the second row outside the shape, so the difference between them
    // comes from the downward shift and not from the distance.
    EXPECT_GT(above, 0) << dpr;
    EXPECT_GT(below, above) << dpr;
    // Column w is the first one past the right edge, so w + 1 mirrors -2; with no sideways shift
    // the two are equal.
    EXPECT_EQ(alphaAt(s, -2, h / 2), alphaAt(s, w + 1, h / 2)) << dpr;
    // Fading out: half the blur away is lighter than right next to the edge.
    EXPECT_LT(alphaAt(s, w / 2, h + int(8 * dpr)), below) << dpr;
    // The bounding box's corner is outside a rounded shape, inside a square one.
    EXPECT_GT(alphaAt(s, 1, 1), 0) << dpr;
    // With radius 0 the pixel at 1,1 belongs to the shape, where nothing is drawn.
    EXPECT_EQ(alphaAt(renderShadow({90, 70}, 0, 16, 4, color, dpr), 1, 1), 0) << dpr;
  }
  // A long shape is drawn compact, the same as the shortest shape that is drawn whole.
  const auto wide = renderShadow({1000, 600}, 24, 16, 4, color, 1);
  ASSERT_GE(wide.sliceX, 0);
  ASSERT_GE(wide.sliceY, 0);
  // The parts before and after the slice are kept and a single pixel between them is stretched: a
  // slice at 40, say, stands for a shape 81 long.
  const auto whole = renderShadow({2.0 * wide.sliceX + 1, 2.0 * wide.sliceY + 1}, 24, 16, 4, color, 1);
  EXPECT_EQ(whole.sliceX, -1);
  EXPECT_EQ(whole.sliceY, -1);
  EXPECT_EQ(wide.image, whole.image);
  // So a wide card made wider keeps its texture; another height or radius does not.
  using tarvolen::shell::style::shadowShape;
  // Both widths are long enough to be drawn compact, so the width drops out of the result.
  EXPECT_EQ(shadowShape({1000, 600}, 24, 16, 4, color, 1), shadowShape({1400, 600}, 24, 16, 4, color, 1));
  // At these heights the image is still drawn whole, so 60 and 70 need different images.
  EXPECT_NE(shadowShape({1000, 60}, 24, 16, 4, color, 1), shadowShape({1000, 70}, 24, 16, 4, color, 1));
  EXPECT_NE(shadowShape({1000, 600}, 24, 16, 4, color, 1), shadowShape({1000, 600}, 20, 16, 4, color, 1));
  // Nothing to draw: no colour or no size.
  EXPECT_TRUE(renderShadow({100, 100}, 8, 8, 2, Qt::transparent, 1).image.isNull());
  // One side of zero is enough to leave the image null.
  EXPECT_TRUE(renderShadow({0, 100}, 8, 8, 2, color, 1).image.isNull());
}

// In a shown window: clicks, keys and rendered pixels.
constexpr const char* kWindow = R"(
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
Window {
    width: 480; height: 340
    property bool rtl: false
    property string shadow: "#000000"
    Component.onCompleted: Theme.colors = Qt.binding(() => ({ surface: "#d0d4da", outlineVariant: "#8090a0",
                                                              primary: "#356ff6", primaryContainer: "#dbe1ff",
                                                              shadow: shadow }))
    Rectangle { anchors.fill: parent; color: Theme.surface }
    SegmentedButtonGroup {
        objectName: "modes"
        x: 20; y: 20
        LayoutMirroring.enabled: rtl
        LayoutMirroring.childrenInherit: true
        Repeater {
            model: ["Rule", "Global", "Direct"]
            SegmentedButton { objectName: "segment" + index; text: modelData; enabled: index !== 1 }
        }
    }
    Frame { objectName: "card"; x: 60; y: 140; width: 300; height: 100 }
}
)";

// Differs from the fixture above in having a real window, which focus, mouse and key events and
// grabbed pixels need.
class StyleWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine_);
    component.setData(kWindow, QUrl(QStringLiteral("qrc:/style_window_test.qml")));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    window_->show();
    window_->requestActivate();
    // Grabbing needs an exposed window and active focus needs an active one. Both arrive through
    // events, so set-up waits for them instead of assuming them after show().
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }
  QQuickItem* item(const char* name) {
    return window_->findChild<QQuickItem*>(QString::fromLatin1(name));
  }
  QQuickItem* segment(int i) {
    // Taken from the group's own list and not by position on screen, so index 0 is still the first
    // segment when the layout is mirrored.
    const QVariantList buttons = item("modes")->property("buttons").toList();
    return i < buttons.size() ? buttons[i].value<QQuickItem*>() : nullptr;
  }
  std::vector<bool> checked() {
    std::vector<bool> out;
    // segment() gives null past the end of the list, so the group must hold three buttons before
    // this is called.
    for (int i = 0; i < 3; ++i) out.push_back(segment(i)->property("checked").toBool());
    return out;
  }
  void click(int i) {
    QQuickItem* s = segment(i);
    // The click goes to the segment's centre in window coordinates, worked out at the moment of
    // the call, so it follows the layout.
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, s->mapToScene({s->width() / 2, s->height() / 2}).toPoint());
  }

  QQmlEngine engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(StyleWindowTest, OneSegmentAtATimeByClickAndArrowKeys) {
  QQuickItem* modes = item("modes");
  ASSERT_EQ(modes->property("count").toInt(), 3);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(segment(i)) << i;
  // The string form of the signal is used because the group is known here only as a QQuickItem,
  // which has no such member in C++.
  QSignalSpy activated(modes, SIGNAL(activated(int)));
  EXPECT_EQ(modes->property("currentIndex").toInt(), -1);
  EXPECT_EQ(checked(), (std::vector<bool>{false, false, false}));

  click(2);
  EXPECT_EQ(modes->property("currentIndex").toInt(), 2);
  EXPECT_EQ(checked(), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(modes->property("checkedButton").value<QQuickItem*>(), segment(2));
  click(2);  // the selected one stays selected
  EXPECT_EQ(checked(), (std::vector<bool>{false, false, true}));
  click(1);  // disabled
  EXPECT_EQ(checked(), (std::vector<bool>{false, false, true}));
  // One activation in all: neither the second click on the selected segment nor the click on the
  // disabled one adds another.
  ASSERT_EQ(activated.count(), 1);
  EXPECT_EQ(activated.at(0).at(0).toInt(), 2);

  // The arrows step over the disabled segment, stop at the ends and carry the keyboard focus.
  QTest::keyClick(window_.get(), Qt::Key_Left);
  // From 2 the left arrow passes the disabled 1 and lands on 0.
  EXPECT_EQ(checked(), (std::vector<bool>{true, false, false}));
  EXPECT_TRUE(segment(0)->hasActiveFocus());
  QTest::keyClick(window_.get(), Qt::Key_Left);
  // Already at the first segment: the key neither wraps round to 2 nor clears the selection.
  EXPECT_EQ(modes->property("currentIndex").toInt(), 0);
  QTest::keyClick(window_.get(), Qt::Key_Right);
  EXPECT_EQ(checked(), (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(segment(2)->hasActiveFocus());
  // One click and two arrow moves; the key press at the end of the row adds nothing.
  EXPECT_EQ(activated.count(), 3);

  // Set from outside: no activation; -1 selects none.
  modes->setProperty("currentIndex", 0);
  EXPECT_EQ(checked(), (std::vector<bool>{true, false, false}));
  modes->setProperty("currentIndex", -1);
  EXPECT_EQ(checked(), (std::vector<bool>{false, false, false}));
  EXPECT_EQ(modes->property("checkedButton").value<QQuickItem*>(), nullptr);
  EXPECT_EQ(activated.count(), 3);

  // Right to left: the first segment is on the right, rounded there, and the right arrow goes towards it.
  window_->setProperty("rtl", true);
  EXPECT_GT(segment(0)->x(), segment(2)->x());
  EXPECT_TRUE(segment(0)->property("roundRight").toBool());
  EXPECT_FALSE(segment(0)->property("roundLeft").toBool());
  modes->setProperty("currentIndex", 2);
  // Keys go to the item with the focus, so it is placed by hand and not expected to follow an
  // index set from outside.
  segment(2)->forceActiveFocus();
  QTest::keyClick(window_.get(), Qt::Key_Right);
  // Mirrored, the right arrow runs towards lower indices: from 2 past the disabled 1 to 0.
  EXPECT_EQ(modes->property("currentIndex").toInt(), 0);
}

TEST_F(StyleWindowTest, CardShadowDarkensThePageJustOutsideTheBorderOnly) {
  QImage image = window_->grabWindow();
  ASSERT_FALSE(image.isNull());
  const double ratio = image.devicePixelRatio();
  // Holds image by reference, so after each new grab the same function reads the new picture.
  // Positions are logical and scaled to image pixels.
  auto at = [&](double x, double y) { return image.pixelColor(int(x * ratio), int(y * ratio)); };
  const QColor page("#d0d4da");
  // Card at 60,140, 300 x 100.
  const QColor below = at(210, 243), above = at(210, 137), side = at(57, 190);
  for (const QColor& c : {below, above, side}) {
    // The margin of 2 keeps a rounding difference from passing as a shadow.
    EXPECT_LT(c.red(), page.red() - 2) << c.name().toStdString();
    EXPECT_LT(c.blue(), page.blue() - 2) << c.name().toStdString();
  }
  // The shadow is shifted downwards, so it is darker below the card than above it.
  EXPECT_LT(below.lightness(), above.lightness());
  // The stretched middle matches along the edge; far away the page is untouched.
  EXPECT_EQ(at(120, 243).rgb(), below.rgb());
  EXPECT_EQ(at(300, 243).rgb(), below.rgb());
  EXPECT_EQ(at(210, 300).rgb(), page.rgb());
  EXPECT_EQ(at(10, 190).rgb(), page.rgb());
  // Inside, the glass fill over the page with no shadow showing through.
  const QColor inside = at(210, 190);
  // White at 68 % over the page: for red 0.68 x 255 + 0.32 x 208 is about 240, for blue with 218
  // about 243. A shadow drawn beneath the glass would pull both down.
  EXPECT_NEAR(inside.red(), 0.68 * 255 + 0.32 * page.red(), 2);
  EXPECT_NEAR(inside.blue(), 0.68 * 255 + 0.32 * page.blue(), 2);

  // Wider: the same texture, its slices moved to the new edge.
  item("card")->setWidth(380);
  // The new width reaches the scene through the event loop, so it has to run before the next grab.
  QTest::qWait(50);
  image = window_->grabWindow();
  // The card now ends at x 440. Column 400 was beyond its old right edge at 360 and must now show
  // the same shadow as the middle of the bottom edge.
  EXPECT_EQ(at(400, 243).rgb(), below.rgb());
  EXPECT_EQ(at(442, 190).rgb(), side.rgb());  // as far right of the right edge as 57 is left of the left
  // This point was bare page before the card grew and is now under its glass fill.
  EXPECT_NEAR(at(430, 190).red(), 0.68 * 255 + 0.32 * page.red(), 2);

  // A new scheme's shadow colour is drawn at once.
  window_->setProperty("shadow", QStringLiteral("#ff0000"));
  QTest::qWait(50);
  image = window_->grabWindow();
  // A red shadow lifts the red channel above the page's 208, which a black one could only lower,
  // while blue still falls.
  EXPECT_GT(at(210, 243).red(), page.red());
  EXPECT_LT(at(210, 243).blue(), page.blue() - 2);
}

}  // namespace

// The order matters: the rendering backend must be set before the first window is made, and the
// style before QML that imports the controls is loaded. QGuiApplication takes its own options out
// of argc and argv first, and GoogleTest reads what is left. The application lives on this stack
// frame, so it outlasts the tests.
int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
