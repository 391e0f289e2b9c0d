// The swatches, the theme page, the language row and the tools page in an offscreen window over a start-up
// container, each loading without a QML warning.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>
#include <QDir>
#include <QImage>
#include <QtQml/QQmlExtensionPlugin>

#include "app/settings/theme/theme_page_state.h"
#include "app/shell/router/page_table.h"
#include "app/state/global/global_app_state.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/run_state.h"
#include "app/state/providers/settings.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/scheme.h"
#include "app/ui_kit/dialog_states.h"
#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/quick_app.h"

// Loads QML pages from source strings into a real window and drives them with mouse and key
// events, checking both the visible items and the records in the state container. The fixture
// starts that container with the stored default theme and publishes it to QML, so it has to exist
// before a page is opened; some tests also edit through a page state object on the same container.
// Changes reach the items through the event loop, which is why checks drain events or wait first.
// The plugin imports link the static QML modules into the executable, without which the import
// statements in the sources could not be resolved.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_RouterPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Settings_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Settings_ToolsPlugin)

namespace tarvolen::settings {
namespace {

using ::tarvolen::testing::collect;
using ::tarvolen::testing::warnings;
using models::ThemeProps;

// fromRgba keeps the alpha byte, whereas the QColor constructor that takes a packed value ignores
// it.
QColor argbColor(color::Argb a) { return QColor::fromRgba(a); }

class ThemePagesTest : public state::testing::StateTest {
 protected:
  // The application object comes first because windows and QML need it. The default theme goes
  // into the config before the container is built, so each test begins with the same seven
  // colours.
  void SetUp() override {
    ::tarvolen::testing::quickApp("app_settings_theme_test");
    StateTest::SetUp();
    models::Config config;
    config.themeProps = models::storedDefaultThemeProps();
    c = &startup(config);
    // The empty listener keeps the config provider in use for the whole test. The subscription is
    // stored in a member because a local one would end with this function.
    keep = c->listen<models::Config>(state::configProvider, [](const auto&, const auto&) {});
    state::qml::setStateContainer(c);
  }
  // Runs from the dependent to the owner: the window goes before its engine, and the navigator and
  // the QML container pointer are cleared before the base class takes down the state they refer
  // to.
  void TearDown() override {
    window.reset();
    engine.reset();
    if (previous) qInstallMessageHandler(previous);
    state::GlobalAppState::instance().setRootNavigator(nullptr);
    state::qml::setStateContainer(nullptr);
    keep = {};
    StateTest::TearDown();
  }
  // Wraps the body in a Window whose page property points at the id p, so each body has to declare
  // an item with that id. Returns null after recording a failure when the source doesn't load, and
  // callers assert on that.
  QQuickItem* open(const QString& imports, const QString& body, int width = 500, int height = 900) {
    warnings().clear();
    // Installed once per test. On a second open the current handler is already the collecting one,
    // and saving that as the previous handler would make TearDown restore the wrong one.
    if (!previous) previous = qInstallMessageHandler(&collect);
    engine = std::make_unique<QQmlEngine>();
    std::string error;
    // Only the window header goes through arg(); the imports and the body are joined on
    // afterwards, so a percent sign in them is left as it is.
    const QString qml = "import QtQuick\nimport QtQuick.Window\nimport QtQuick.Controls\n" + imports +
                        QStringLiteral("\nWindow { visible: true; width: %1; height: %2\n  property Item page: p\n")
                            .arg(width)
                            .arg(height) +
                        body + " }";
    window.reset(::tarvolen::testing::createWindow(*engine, qml.toUtf8(), error));
    EXPECT_TRUE(window) << error;
    if (!window) return nullptr;
    // Mouse events and grabbed images need a window that is really shown, so nothing else is done
    // before it is exposed.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    auto* page = window->property("page").value<QQuickItem*>();
    state::GlobalAppState::instance().setRootNavigator(page);
    state::testing::drainEvents();
    return page;
  }
  // Searches from the window's content item, so dialogs and sheets laid over the page are found
  // too. A null result means absent or not visible, which the tests use to check that a button is
  // hidden.
  QQuickItem* find(const QString& name) const { return ::tarvolen::testing::findVisibleItem(window->contentItem(), name); }
  QQuickItem* findIn(QQuickItem* from, const QString& name) const {
    return ::tarvolen::testing::findVisibleItem(from, name);
  }
  void click(QQuickItem* item) {
    // A failed assertion in a helper only returns from the helper; the test goes on after the
    // recorded failure, without a click having been sent.
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    state::testing::drainEvents();
  }
  void longPress(QQuickItem* item) {
    ASSERT_TRUE(item);
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    QTest::mousePress(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    // Qt's default press-and-hold interval is 800 ms, so 1200 ms leaves a margin before the
    // release. A shorter hold would count as a tap and select the colour.
    QTest::qWait(1200);
    QTest::mouseRelease(window.get(), Qt::LeftButton, Qt::NoModifier, centre);
    state::testing::drainEvents();
  }
  // Returns null when the wait runs out, which click and longPress turn into a test failure.
  QQuickItem* waitFor(const QString& name) {
    QQuickItem* found = nullptr;
    state::testing::waitUntil([&] { return (found = find(name)) != nullptr; });
    return found;
  }
  // Compared with an empty string instead of testing for emptiness, so that a failure prints the
  // warning's own text.
  std::string firstWarning() const { return warnings().empty() ? std::string() : warnings().front(); }
  ThemeProps theme() const { return c->read(state::themeSettingProvider); }
  void setTheme(const ThemeProps& t) { c->notifier(state::themeSettingProvider)->setState(t); }

  // Set from the reference that startup returns; the fixture does not delete it.
  state::ProviderContainer* c = nullptr;
  state::Subscription keep;
  QtMessageHandler previous = nullptr;
  // Declared before the window so that, even without TearDown, the members' reverse destruction
  // order removes the window first.
  std::unique_ptr<QQmlEngine> engine;
  std::unique_ptr<QQuickWindow> window;
};

// ---- colour controls (the controls themselves are under Qt Quick Test) ----

TEST_F(ThemePagesTest, SwatchesPreviewTheirSeedsSchemeIgnoringTheUsersColour) {
  // The user's own colour must not leak into a preview.
  setTheme(theme().copyWith(&ThemeProps::primaryColor, std::optional<std::int64_t>(0xFF00AA00)));
  // The first swatch has no seed and is selected, the second has a seed and is not, so each of the
  // two features can be checked as present on one and absent on the other.
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Theme"),
                       QStringLiteral("Row { id: p; property alias plain: a; property alias seeded: b\n"
                                      "  ColorSchemeSwatch { id: a; selected: true }\n"
                                      "  ColorSchemeSwatch { id: b; seedColor: 0xFFC05C9A } }"));
  ASSERT_TRUE(p);
  EXPECT_EQ(firstWarning(), "");
  auto* plain = p->property("plain").value<QQuickItem*>();
  auto* seeded = p->property("seeded").value<QQuickItem*>();
  const auto primaryOf = [](QQuickItem* swatch) {
    return swatch->property("colors").toMap().value(QStringLiteral("primary")).value<QColor>();
  };
  // Light brightness and the content variant are what a preview uses under the default theme,
  // computed here directly instead of through QML.
  const auto expected = [](color::Argb seed) {
    return argbColor(color::schemeForSeed(seed, color::Brightness::light, color::Variant::content)[color::Role::primary]);
  };
  // The swatch without a seed shows the brand colour's scheme although the theme now holds
  // 0xFF00AA00, so the user's colour did not get through.
  EXPECT_EQ(primaryOf(plain), expected(color::kBrandColor));
  EXPECT_EQ(primaryOf(seeded), expected(0xFFC05C9A));
  EXPECT_TRUE(findIn(plain, "colorizeIcon"));
  EXPECT_FALSE(findIn(seeded, "colorizeIcon"));
  EXPECT_TRUE(findIn(plain, "selectedCheckBadge"));
  EXPECT_FALSE(findIn(seeded, "selectedCheckBadge"));
  // The configured variant still applies.
  setTheme(theme().copyWith(&ThemeProps::schemeVariant, models::DynamicSchemeVariant::monochrome));
  state::testing::drainEvents();
  // The same item is read again without reloading the page, so this also shows that the preview
  // follows a change of variant.
  EXPECT_EQ(primaryOf(seeded), argbColor(color::schemeForSeed(0xFFC05C9A, color::Brightness::light,
                                                             color::Variant::monochrome)[color::Role::primary]));
}

// ---- the theme page ----

TEST_F(ThemePagesTest, ThemeStateWalksTheRemovalModeTable) {
  ThemePageState s(*c);
  // A null variant stands for the accent entry, the one that has no colour of its own.
  const QVariant none = QVariant::fromValue(nullptr);
  // Opaque colours don't fit a signed 32-bit integer: 0xFF356FF6 is 4281692150, above the limit of
  // 2147483647. They are therefore held as 64-bit values.
  const QVariant brand(qint64(0xFF356FF6)), teal(qint64(0xFF008C85)), orange(qint64(0xFFE07835));
  // A long press on the accent entry never marks.
  s.longPress(none);
  EXPECT_FALSE(s.removalMode());
  s.longPress(teal);
  EXPECT_EQ(s.markedColor(), teal);
  s.longPress(orange);
  EXPECT_EQ(s.markedColor(), orange);
  // With a colour marked, the same gesture on the accent entry ends removal mode, whereas at the
  // start it had nothing to end.
  s.longPress(none);
  EXPECT_FALSE(s.removalMode());
  // Back only leaves removal mode; outside it the page closes as usual.
  s.longPress(teal);
  // The result tells whether back was used up here. True means it only left removal mode; the
  // second call returns false and leaves the closing to the caller.
  EXPECT_TRUE(s.back());
  EXPECT_FALSE(s.removalMode());
  EXPECT_FALSE(s.back());
  // A tap leaves and selects.
  s.longPress(teal);
  s.select(orange);
  EXPECT_FALSE(s.removalMode());
  EXPECT_EQ(theme().primaryColor, std::optional<std::int64_t>(0xFFE07835));
  s.longPress(teal);
  s.cancelRemoval();
  EXPECT_FALSE(s.removalMode());
  // Deleting the selected colour: the brand colour while listed, the accent once it is gone too.
  s.longPress(orange);
  // Orange was selected by the tap above, so deleting it also moves the selection. The next
  // deletion takes the brand colour itself, and with no fallback left the selection becomes empty.
  s.deleteMarked();
  EXPECT_FALSE(s.removalMode());
  EXPECT_EQ(theme().primaryColor, std::optional<std::int64_t>(0xFF356FF6));
  s.longPress(brand);
  s.deleteMarked();
  EXPECT_EQ(theme().primaryColor, std::nullopt);
  // Seven default colours less orange and brand leave five. The count must be the same after the
  // refused add below.
  EXPECT_EQ(theme().primaryColors.size(), 5u);
  // The accent entry stays first of the grid's entries.
  EXPECT_TRUE(s.entries().front().isNull());

  QSignalSpy notices(&s, &ThemePageState::notice);
  // Teal was marked several times but never deleted, so it is still listed and the add is refused
  // with one notice.
  EXPECT_FALSE(s.addColor(teal));
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(), QStringLiteral("Current Color schemes already exists"));
  EXPECT_EQ(theme().primaryColors.size(), 5u);

  // The scale is clamped to the range 0.8 to 1.4: 0.5 becomes 0.8 and 2 becomes 1.4. Setting it
  // does not switch scaling on.
  s.setTextScale(0.5);
  EXPECT_EQ(theme().textScale.scale, 0.8);
  s.setTextScale(2);
  EXPECT_EQ(theme().textScale.scale, 1.4);
  EXPECT_FALSE(theme().textScale.enable);
  EXPECT_EQ(s.percentText(0.85), QStringLiteral("85%"));
}

TEST_F(ThemePagesTest, ThemePageShowsResetOnlyOffTheDefaultsAndLaysOutItsGrid) {
  // A single colour gives exactly three cells, which fill one row at this width and keep the
  // arithmetic below simple.
  setTheme(theme().copyWith(&ThemeProps::primaryColors, models::List<std::int64_t>({0xFF356FF6})));
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Theme"),
                       QStringLiteral("ThemePage { id: p; anchors.fill: parent }"), 250 + 32);
  ASSERT_TRUE(p);
  EXPECT_EQ(firstWarning(), "");
  // One colour at 250: the accent entry, the colour and the add cell, three of (250 - 32) / 3.
  QQuickItem* grid = find("colorGrid");
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->width(), 250);
  // Three cells and two gaps of 16 fill the width: (250 - 32) / 3 is about 72.67, the second cell
  // starts at 88.67 and the third at 177.33, ending at 250.
  const double side = (250 - 32) / 3.0;
  EXPECT_DOUBLE_EQ(find("colorCell_0")->width(), side);
  EXPECT_DOUBLE_EQ(find("colorCell_1")->x(), side + 16);
  EXPECT_DOUBLE_EQ(find("addColorCell")->x(), 2 * (side + 16));
  EXPECT_EQ(find("addColorCell")->y(), find("colorCell_0")->y());
  // Eleven columns have ten gaps, so at 1000 each cell would be (1000 - 160) / 11, about 76.4
  // wide.
  EXPECT_EQ(ThemePageState(*c).gridColumns(1000), 11);

  // Not at the defaults (one colour): reset shows; the reset asked and confirmed restores them and hides it.
  EXPECT_TRUE(find("resetButton"));
  click(find("resetButton"));
  click(waitFor("confirmButton"));
  ASSERT_TRUE(state::testing::waitUntil([&] { return themeColorsAtDefaults(theme()); }));
  // The dialog has to be gone before the next click, since while it is open it lies over the page
  // and could take the click itself.
  ASSERT_TRUE(state::testing::waitUntil([&] { return !find("confirmButton"); }));
  EXPECT_FALSE(find("resetButton"));

  // A tap selects; a long press marks, hides the scheme and add buttons and shows the delete button.
  click(find("colorSwatch_3"));
  EXPECT_EQ(theme().primaryColor, std::optional<std::int64_t>(0xFF008C85));
  // The new selection is off the defaults, so the button is visible here. That makes its absence
  // after the long press an effect of removal mode and not of default colours.
  EXPECT_TRUE(find("resetButton"));
  longPress(find("colorSwatch_3"));
  EXPECT_TRUE(find("deleteColorButton"));
  EXPECT_FALSE(find("addColorCell"));
  EXPECT_FALSE(find("schemeButton"));
  EXPECT_FALSE(find("resetButton"));
  EXPECT_TRUE(find("cancelRemovalButton"));
  click(find("deleteColorButton"));
  click(waitFor("confirmButton"));
  // Seven colours less the deleted one. It was also the selected one, so the selection falls back
  // to the brand colour, which is still listed.
  ASSERT_TRUE(state::testing::waitUntil([&] { return theme().primaryColors.size() == 6u; }));
  EXPECT_EQ(theme().primaryColor, std::optional<std::int64_t>(0xFF356FF6));
  ASSERT_TRUE(state::testing::waitUntil([&] { return !find("confirmButton"); }));
  EXPECT_TRUE(find("addColorCell"));

  // The text scale: the switch's row, the slider disabled while off, the percentage always shown.
  EXPECT_FALSE(find("textScaleSlider")->isEnabled());
  EXPECT_EQ(find("textScalePercent")->property("text").toString(), QStringLiteral("100%"));
  click(find("textScaleTile"));
  EXPECT_TRUE(theme().textScale.enable);
  EXPECT_TRUE(find("textScaleSlider")->isEnabled());
  // The narrow row scrolls: the first card is in view.
  click(find("themeMode_system"));
  EXPECT_EQ(theme().themeMode, models::ThemeMode::system);
  click(find("pureBlackTile"));
  EXPECT_TRUE(theme().pureBlack);
}

TEST_F(ThemePagesTest, AddingAColourThroughThePaletteAppendsItAndADuplicateChangesNothing) {
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Theme"),
                       QStringLiteral("ThemePage { id: p; anchors.fill: parent }"));
  ASSERT_TRUE(p);
  click(find("addColorButton"));
  QQuickItem* dialog = waitFor("colorPaletteDialog");
  ASSERT_TRUE(dialog);
  // The preview is the seed's role tiles.
  ASSERT_TRUE(waitFor("colorRolePreview"));
  // Confirmed without touching the palette, so the colour added is the one the dialog starts with:
  // a grey of hue 0, chroma 0 and tone 60.
  click(find("confirmButton"));
  const std::int64_t grey = color::solveToArgb(0, 0, 60);
  // Seven defaults and the new one at the end. The selection stays on the brand colour, because
  // adding does not select.
  ASSERT_TRUE(state::testing::waitUntil([&] { return theme().primaryColors.size() == 8u; }));
  EXPECT_EQ(theme().primaryColors.items().back(), grey);
  EXPECT_EQ(theme().primaryColor, std::optional<std::int64_t>(0xFF356FF6));
  state::testing::drainEvents();
  EXPECT_EQ(firstWarning(), "");
}

TEST_F(ThemePagesTest, LanguageRowStoresTheTagAndDefaultClearsIt) {
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Theme"),
                       QStringLiteral("LanguageItem { id: p; width: 400 }"));
  ASSERT_TRUE(p);
  EXPECT_EQ(firstWarning(), "");
  EXPECT_EQ(p->property("subtitle").toString(), QStringLiteral("Default"));
  // A separate state object on the same container: the row is not told directly and has to pick up
  // the new locale from the stored settings.
  ThemePageState s(*c);
  int changes = 0;
  auto watch = c->listen<models::AppSettingProps>(state::appSettingProvider, [&](const auto&, const auto&) { ++changes; });
  s.setLocale(QStringLiteral("zh_CN"));
  EXPECT_EQ(c->read(state::appSettingProvider).locale, std::optional<std::string>("zh_CN"));
  state::testing::drainEvents();
  EXPECT_EQ(p->property("subtitle").toString(), QStringLiteral("Simplified Chinese"));
  // The option already current stores nothing.
  s.setLocale(QStringLiteral("zh_CN"));
  // Still one change after two calls with the same tag, so the second one did not notify the
  // listeners.
  EXPECT_EQ(changes, 1);
  // A null string clears the stored tag to an empty optional, which the row shows as Default.
  s.setLocale(QString());
  EXPECT_EQ(c->read(state::appSettingProvider).locale, std::nullopt);
  state::testing::drainEvents();
  EXPECT_EQ(p->property("subtitle").toString(), QStringLiteral("Default"));
}

// ---- the tools page ----

TEST_F(ThemePagesTest, ToolsPageListsItsSectionsAndTheDeveloperEntryFollowsTheSetting) {
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Tools"),
                       QStringLiteral("ToolsPage { id: p; anchors.fill: parent }"), 1200, 1000);
  ASSERT_TRUE(p);
  EXPECT_EQ(firstWarning(), "");
  // The wide layout: requests, connections and resources under "More".
  for (const char* label : {"requests", "connections", "resources"})
    EXPECT_TRUE(find(QStringLiteral("moreEntry_") + QLatin1String(label))) << label;
  EXPECT_EQ(find("moreEntry_requests")->property("title").toString(), QStringLiteral("Requests"));
  EXPECT_EQ(find("moreEntry_requests")->property("subtitle").toString(), QStringLiteral("View recently request records"));
  for (const char* entry : {"theme", "hotkeyManagement", "basicConfig", "advancedConfig", "application"})
    EXPECT_TRUE(find(QStringLiteral("settingsEntry_") + QLatin1String(entry))) << entry;
  EXPECT_TRUE(find("languageItem"));
  // The entry needs the Windows shell library, which is absent where these tests run.
  EXPECT_FALSE(find("settingsEntry_loopback"));
  // The pager's tools page.
  EXPECT_EQ(shell::PageTable::instance().page(QStringLiteral("tools")),
            QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Settings/Tools/ToolsPage.qml")));
  EXPECT_FALSE(find("otherEntry_developerMode"));

  c->notifier(state::appSettingProvider)->updateStateIfChanged([](const models::AppSettingProps& s) {
    return s.copyWith(&models::AppSettingProps::developerMode, true);
  });
  QQuickItem* developer = nullptr;
  // An item can exist before the layout has placed it, so the wait also asks for a position below
  // the section title. Otherwise the order check that follows could read an unfinished position.
  ASSERT_TRUE(state::testing::waitUntil([&] {
    developer = find("otherEntry_developerMode");
    return developer && developer->y() > find("otherTitle")->y();
  }));
  EXPECT_LT(developer->y(), find("otherEntry_about")->y());

  // An empty "More": the page starts with the settings header.
  p->setProperty("moreItems", QVariantList{});
  EXPECT_TRUE(state::testing::waitUntil([&] { return find("settingsTitle")->y() == 0; }));
  EXPECT_FALSE(find("moreTitle"));
}

TEST_F(ThemePagesTest, ToolsEntriesOpenTheirPagesAndMorePagesASideSheet400Wide) {
  // Set before the page opens so that it is built with the wide layout from the start.
  c->notifier(state::viewSizeProvider)->setState(models::ViewSize{1200, 1000});
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Tools"),
                       QStringLiteral("ToolsPage { id: p; anchors.fill: parent }"), 1200, 1000);
  ASSERT_TRUE(p);
  // A "More" page on the wide layout (the sheet presenter sees no narrow view here): a side sheet 400 wide.
  click(find("moreEntry_requests"));
  QQuickItem* requests = nullptr;
  ASSERT_TRUE(state::testing::waitUntil([&] { return (requests = find("requestsPage")) != nullptr; }));
  QQuickItem* sheet = find("SideSheet child");
  ASSERT_TRUE(sheet);
  // The sheet may not have its final width as soon as its content appears, so the width is waited
  // for and not read once.
  EXPECT_TRUE(state::testing::waitUntil([&] { return sheet->width() == 400; })) << sheet->width();
  EXPECT_FALSE(find("pageRoute"));
  QTest::keyClick(window.get(), Qt::Key_Escape);
  // The sheet must have closed before the settings entry underneath is clicked.
  ASSERT_TRUE(state::testing::waitUntil([&] { return !find("requestsPage"); }));

  // A settings page: a full page on every layout.
  click(find("settingsEntry_theme"));
  QQuickItem* themePage = nullptr;
  ASSERT_TRUE(state::testing::waitUntil([&] { return (themePage = find("themePage")) != nullptr; }));
  EXPECT_FALSE(find("SideSheet child"));
  EXPECT_TRUE(state::testing::waitUntil([&] { return themePage->width() == 1200; })) << themePage->width();
  // Back while a colour is marked only leaves removal mode; then it closes the page.
  longPress(find("colorSwatch_2"));
  ASSERT_TRUE(find("deleteColorButton"));
  // Alt+Left is the back key. The first press is used up by removal mode and leaves the page open;
  // the second finds nothing marked and closes it.
  QTest::keyClick(window.get(), Qt::Key_Left, Qt::AltModifier);
  state::testing::drainEvents();
  EXPECT_FALSE(find("deleteColorButton"));
  EXPECT_TRUE(find("themePage"));
  QTest::keyClick(window.get(), Qt::Key_Left, Qt::AltModifier);
  EXPECT_TRUE(state::testing::waitUntil([&] { return !find("themePage"); }));
}

// The narrow layout: a "More" page grows out of its row to the whole window, not a side sheet. The sheet
// presenter reads the run's container.
TEST_F(ThemePagesTest, OnTheNarrowLayoutAMorePageOpensAsAPage) {
  auto& global = state::GlobalAppState::instance();
  // The global object is shared by the whole process and may already have a container from an
  // earlier test, so one is created only when there is none.
  if (!global.container()) global.createContainer(models::initialAppState(3, models::Brightness::light), {});
  // Both containers need the narrow size: the page under test reads the fixture's, the sheet
  // presenter the global one. With only one of them set, the two would disagree about the layout.
  for (state::ProviderContainer* container : {c, global.container()})
    container->notifier(state::viewSizeProvider)->setState(models::ViewSize{500, 900});
  QQuickItem* p = open(QStringLiteral("import Tarvolen.Settings.Tools"),
                       QStringLiteral("ToolsPage { id: p; anchors.fill: parent }"), 500, 900);
  ASSERT_TRUE(p);
  ASSERT_TRUE(global.container()->read(state::isMobileViewProvider));
  click(find("moreEntry_requests"));
  QQuickItem* requests = nullptr;
  EXPECT_TRUE(state::testing::waitUntil([&] { return (requests = find("requestsPage")) != nullptr; }));
  EXPECT_TRUE(find("containerContent"));
  EXPECT_FALSE(find("SideSheet child"));
  // The expectation above does not stop the test, so the pointer is tested first, both here and in
  // the failure message.
  EXPECT_TRUE(requests && state::testing::waitUntil([&] { return requests->width() == 500; }))
      << (requests ? requests->width() : -1);
  EXPECT_EQ(firstWarning(), "");
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_TRUE(state::testing::waitUntil([&] { return !find("requestsPage"); }));
  // The global container outlives this test, so the wide size is put back for the tests that run
  // after it.
  global.container()->notifier(state::viewSizeProvider)->setState(models::ViewSize{1200, 1000});
}

// ---- both pages drawn, light and dark ----

TEST_F(ThemePagesTest, BothPagesDrawOnTheGeneratedSchemeInLightAndDark) {
  // Saving an image does not create missing folders, so the folder is made first.
  QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  // Feeds the generated scheme into Theme as the running app would. Each role is a packed number
  // split by shifts: for 0xFFC05C9A the red part is 0xC0, or 192 / 255. Until the provider has a
  // value the map is empty. The rectangle comes before the page and is therefore painted beneath
  // it.
  const QString themed = QStringLiteral(
      "  property bool dark: false\n"
      "  ProviderValue { id: scheme; name: \"genColorSchemeProvider\"; arg: [dark ? \"dark\" : \"light\", null, false] }\n"
      "  Binding { target: Theme; property: \"dark\"; value: dark }\n"
      "  Binding { target: Theme; property: \"colors\"; value: {\n"
      "    const out = {}; const roles = scheme.value; if (roles === undefined) return out\n"
      "    for (const n in roles) { const v = roles[n]\n"
      "      out[n] = Qt.rgba(((v >>> 16) & 255) / 255, ((v >>> 8) & 255) / 255, (v & 255) / 255, 1) }\n"
      "    return out } }\n"
      "  Rectangle { anchors.fill: parent; color: Theme.surface }\n");
  struct Page {
    const char* name;
    const char* imports;
    const char* body;
    const char* drawn;  // an item that must show many colours
  };
  const Page pages[] = {
      {"theme", "import Tarvolen.Settings.Theme", "ThemePage { id: p; anchors.fill: parent }", "colorGrid"},
      {"tools", "import Tarvolen.Settings.Tools", "ToolsPage { id: p; anchors.fill: parent }", "toolsList"},
  };
  for (const Page& page : pages) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(page.name) + (dark ? " dark" : " light"));
      QQuickItem* p = open(QStringLiteral("import Tarvolen.Style\nimport Tarvolen.State\n") + QLatin1String(page.imports),
                           themed + QLatin1String(page.body), 600, 900);
      ASSERT_TRUE(p);
      // Switched after loading, so the dark picture also depends on the bindings following the
      // change.
      window->setProperty("dark", dark);
      state::testing::drainEvents();
      QTest::qWait(50);
      EXPECT_EQ(firstWarning(), "");
      const QImage shot = window->grabWindow();
      shot.save(QStringLiteral(SCREENSHOT_DIR "/%1_%2.png").arg(QLatin1String(page.name),
                                                                QLatin1String(dark ? "dark" : "light")));
      // The background is the scheme's surface for the brightness (the user's colour is the brand colour).
      const QColor surface = argbColor(color::schemeForSeed(color::kBrandColor,
                                                            dark ? color::Brightness::dark : color::Brightness::light,
                                                            color::Variant::content)[color::Role::surface]);
      // Two pixels in from the bottom right corner, where the background shows. The position is
      // taken from the image's own size, which can differ from the window's on a scaled display.
      EXPECT_EQ(shot.pixelColor(shot.width() - 2, shot.height() - 2), surface);
      // The page's own content is drawn over it: the title, and many colours where its body is.
      QQuickItem* body = find(QLatin1String(page.drawn));
      ASSERT_TRUE(body);
      // A plain background would give a single colour, so more than 20 shows that the content was
      // really painted.
      EXPECT_GT(::tarvolen::testing::colourCount(::tarvolen::testing::grabOf(window.get(), body)), 20);
      EXPECT_TRUE(find("pageTitleBar"));
    }
  }
}

}  // namespace
}  // namespace tarvolen::settings
