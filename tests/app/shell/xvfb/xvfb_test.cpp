// The main window under Xvfb with openbox: the title bar's structure and colours, Ctrl+W, a double click on the
// title bar, and the render pause with its resume by mouse movement.
#include <algorithm>
#include <functional>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QImage>
#include <QSet>
#include <QProcess>
#include <QQuickItem>
#include <QQuickView>
#include <QVariantAnimation>
#include <QtQml/QQmlExtensionPlugin>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>

#include "app/l10n/app_localizations.h"
#include "app/l10n/messages.h"
#include "app/models/settings.h"
#include "app/models/view_state.h"
#include "app/shell/main_window.h"
#include "app/shell/root/app_window_manager.h"
#include "app/shell/root/window_controller.h"
#include "app/shell/router/page_table.h"
#include "app/shell/startup.h"
#include "app/state/global/global_app_state.h"
#include "app/state/http/ip_lookup_table.h"
#include "app/ui_kit/color/scheme.h"
#include "tests/support/ports.h"
#include "tests/support/tray_host.h"
#include "app/state/providers/app_state.h"
#include "app/state/providers/navigation.h"
#include "app/state/providers/settings.h"
#include "app/state/utils/clock.h"
#include "app/state/utils/render_pause_controller.h"
#include "tests/app/shell/shell_test_support.h"
#include "tests/support/event_pump.h"
#include "tests/support/signed_in_panel.h"
#include "tests/support/x_server.h"

// Two kinds of test share one X server. The fixture tests build a MainWindow in this process,
// change provider state or send real key and mouse input, pump the event loop, then read QML items
// and grabbed pixels. The later tests start the application as a child process, follow its merged
// log for "[APP] " lines, find its core through /proc and end it by signal or tray menu. The
// provider container, the page table and the loaded language outlive a single test, so a test has
// to set the state it relies on. What the application run writes goes to a temporary home.
Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProbePlugin)

namespace tarvolen::shell {
namespace {

using namespace std::chrono_literals;

using tarvolen::testing::XServer;

// The function-local static starts the server at the first call and keeps that one server for the
// whole process. Tests outside the fixture have to call this themselves before they start the
// application.
XServer& xServer() {
  static XServer server(XVFB, OPENBOX);
  return server;
}

using tarvolen::testing::pump;
using tarvolen::testing::waitFor;

// Returns the tool's exit code, or -1 when it did not start or finish within 10 s, so callers
// compare with 0. The wait blocks without running the test's event loop: the input it causes
// reaches the window when the caller pumps afterwards.
int xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral(XDOTOOL), args);
  if (!p.waitForFinished(10000)) return -1;
  return p.exitCode();
}

// The window, its shell state and its recorded lines are new for each test, while the provider
// container is the process-wide one and carries over what earlier tests left in it.
class XvfbTest : public ::testing::Test {
 protected:
  // The server comes before the application object, because a Qt application connects to its
  // display when it is constructed.
  XvfbTest() {
    xServer();
    testApp();
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  }
  void SetUp() override {
    ASSERT_TRUE(xServer().ok());
    auto& global = state::GlobalAppState::instance();
    // Created by the first test that gets here and reused after that. Passing other initial values
    // here therefore has no effect on later tests; anything a test depends on has to be set
    // through the notifiers.
    if (!global.container()) global.createContainer(models::initialAppState(0, models::Brightness::light), {});
    container_ = global.container();
    // No panel here: a signed-in session stands in, so that the account shell shows its navigation.
    ASSERT_TRUE(::tarvolen::testing::seedSignedInPanel(*container_));
    // Undoes what an earlier test did to the shared container: the theme goes back to its
    // defaults, and minimizeOnExit to true, which the Ctrl+W test turns off.
    setTheme([](models::ThemeProps& t) { t = models::ThemeProps{}; });
    setSetting([](models::AppSettingProps& a) { a.minimizeOnExit = true; });
    // The callback collects the window's lines in lines_, where count() looks for "pause" and
    // "resume". It captures the fixture, so the window has to go before the fixture does.
    window_ = std::make_unique<MainWindow>(shell_, state::appClock(), [this](const QString& l) {
      lines_.push_back(l.toStdString());
    });
    // The order follows a start-up: the bootstrap window first, then the main window, then the
    // root page in place of the bootstrap page. The wait below needs both results, a window
    // exposed by the X server and a title bar made by the root page.
    window_->showBootstrapWindow();
    ASSERT_TRUE(window_->bringUpMainWindow(models::WindowProps{}));
    shell_.showRoot();
    ASSERT_TRUE(waitFor([this] { return window_->view().isExposed() && item("windowTitleBar"); }));
    // Exposure comes before the window manager and the first animations have settled; the tests
    // measure geometry and pixels straight after this.
    pump(300ms);
  }
  // Destroys the window while the shell state and the line list still exist. GoogleTest calls this
  // after a failed SetUp as well, when the pointer may still be null; reset() accepts that.
  void TearDown() override { window_.reset(); }

  // The change is applied to a copy, and the provider receives the finished value. Several fields
  // set in one call therefore arrive as one update, with no half-changed theme in between.
  void setTheme(auto change) {
    container_->notifier(state::themeSettingProvider)->updateStateIfChanged([&](const models::ThemeProps& t) {
      return t.copyWith([&](models::ThemeProps& n) { change(n); });
    });
  }
  void setSetting(auto change) {
    container_->notifier(state::appSettingProvider)->updateStateIfChanged([&](const models::AppSettingProps& a) {
      return a.copyWith([&](models::AppSettingProps& n) { change(n); });
    });
  }
  // Looks through the QObject children of the root object, not the visual tree. Items attached by
  // visual parent alone are not found here, which is why some tests walk childItems() themselves.
  // The result is null before a root object exists or when the name is unknown, and a page change
  // can invalidate it.
  QQuickItem* item(const char* name) {
    QQuickItem* root = window_->view().rootObject();
    return root ? root->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
  }
  QString windowId() const { return QString::number(window_->view().winId()); }
  // Counts whole lines: "pause" does not match a longer line that contains the word.
  int count(const std::string& line) const { return int(std::count(lines_.begin(), lines_.end(), line)); }
  // Pumps first so that a state change made just before is drawn. The returned image is in device
  // pixels while items report logical ones, so a caller multiplies coordinates by the pixel ratio:
  // at ratio 2, logical (20, 350) is pixel (40, 700).
  QImage screenshot(const char* name) {
    pump(200ms);
    QImage image = window_->view().grabWindow();
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    return image;
  }

  // Borrowed from GlobalAppState, not owned; it stays valid after the test.
  state::ProviderContainer* container_ = nullptr;
  ShellState shell_{state::appClock()};
  std::vector<std::string> lines_;
  // Declared last, so that even without TearDown it would be destroyed before the members its
  // constructor was given.
  std::unique_ptr<MainWindow> window_;
};

TEST_F(XvfbTest, TitleBarAndPageBackgroundInLightDarkAndPureBlack) {
  struct Case {
    const char* name;
    models::ThemeMode mode;
    bool pureBlack;
  };
  for (const Case& c : {Case{"root_light", models::ThemeMode::light, false},
                        Case{"root_dark", models::ThemeMode::dark, false},
                        Case{"root_pure_black", models::ThemeMode::dark, true}}) {
    setTheme([&](models::ThemeProps& t) {
      t.themeMode = c.mode;
      t.pureBlack = c.pureBlack;
    });
    const QImage image = screenshot(c.name);
    ASSERT_FALSE(image.isNull()) << c.name;
    QQuickItem* bar = item("windowTitleBar");
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->height(), 40) << c.name;
    EXPECT_EQ(bar->width(), window_->view().width()) << c.name;
    QQuickItem* buttons = item("windowButtons");
    ASSERT_TRUE(buttons);
    const auto children = buttons->childItems();
    ASSERT_EQ(children.size(), 4) << c.name;
    const double width = window_->view().width();
    // Four buttons of 42 px, flush right, start at width - 168. In a window 1000 px wide the
    // leftmost is at 832 and the bound is 831; the extra 1 is there because the comparison is
    // strict. A wider button or a gap between them pushes the first one over the bound.
    for (QQuickItem* b : children) EXPECT_GT(b->mapToScene({0, 0}).x(), width - 4 * 42 - 1) << c.name;
    EXPECT_DOUBLE_EQ(buttons->mapToScene({buttons->width(), 0}).x(), width) << c.name;

    const QColor surface = window_->windowManager() ? item("pageBackground")->property("color").value<QColor>()
                                                    : QColor();
    const double ratio = image.devicePixelRatio();
    // A point 20 px from the left edge, halfway down, compared with the colour the background item
    // claims to have. This shows that the theme reached the screen and not just the property. The
    // point has to stay bare background: content laid out there would fail the comparison.
    const QColor sampled = image.pixelColor(int(20 * ratio), int(window_->view().height() / 2 * ratio));
    EXPECT_EQ(sampled.rgb(), surface.rgb()) << c.name;
    if (c.pureBlack) {
      EXPECT_EQ(sampled.rgb(), qRgb(0, 0, 0));
    }
    if (c.mode == models::ThemeMode::light) {
      EXPECT_GT(sampled.lightness(), 200) << c.name;
    }
  }
}

TEST_F(XvfbTest, BootstrapAndBothErrorForms) {
  // Searched in the page the loader holds now: pages it let go of wait for their deferred deletion.
  auto find = [this](const char* name) -> QQuickItem* {
    QQuickItem* loader = item("page");
    QQuickItem* page = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    return page ? page->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
  };
  // Visible alone is not enough: an item that was never laid out has no size and counts as not
  // shown, as does one missing from the current page.
  auto shown = [&](const char* name) {
    QQuickItem* i = find(name);
    return i && i->isVisible() && i->width() > 0 && i->height() > 0;
  };
  const double ratio = window_->view().devicePixelRatio();
  shell_.showBootstrap();
  shell_.setBootstrapStatus(QString::fromUtf8(kStatusCore));
  QImage image = screenshot("bootstrap");
  ASSERT_FALSE(image.isNull());
  ASSERT_TRUE(shown("bootstrapSpinner"));
  ASSERT_TRUE(shown("bootstrapStatus"));
  // Item positions are taken in scene coordinates, which are the window's, so the centre can be
  // compared with half the view's width whatever the item is nested in.
  const QPointF spinner = find("bootstrapSpinner")->mapToScene({0, 0});
  // Centred across the window, the status line below the spinner.
  EXPECT_NEAR(spinner.x() + find("bootstrapSpinner")->width() / 2, window_->view().width() / 2.0, 1);
  EXPECT_GT(find("bootstrapStatus")->mapToScene({0, 0}).y(), spinner.y() + 32);
  EXPECT_EQ(find("bootstrapStatus")->property("text").toString(), QString::fromUtf8(kStatusCore));

  // The first field chooses the form: true gives the storage page with its Retry button and no
  // details to copy, false further down gives the "Init Failed" page with the message and trace
  // boxes. The callback belongs to Retry; the second form is shown with none.
  shell_.showFailure(StartupFailure{true, "Local settings read failed", "t"}, [] {});
  image = screenshot("error_storage");
  EXPECT_TRUE(shown("retryButton"));
  EXPECT_TRUE(shown("storageBody"));
  EXPECT_FALSE(shown("copyDetails"));
  EXPECT_EQ(find("errorTitle")->property("text").toString(), u"Could not read local settings");
  // Retry is a filled button of the application's style: its fill is on screen.
  QQuickItem* retry = find("retryButton");
  QQuickItem* fill = retry->property("background").value<QQuickItem*>();
  ASSERT_TRUE(fill);
  // Half-way up the button's left side, 6 px in. Near a corner the 18 px rounding would leave the
  // page behind the button in the sample.
  const QPointF inside = retry->mapToScene({6, retry->height() / 2});
  EXPECT_EQ(image.pixelColor(int(inside.x() * ratio), int(inside.y() * ratio)).rgb(),
            fill->property("color").value<QColor>().rgb());
  EXPECT_EQ(fill->property("radius").toDouble(), 18);

  // Replaces the page, so the retry and fill pointers taken above belong to a page on its way out
  // and must not be used after this. Later lookups go through find again.
  shell_.showFailure(StartupFailure{false, "Bad state: Shared preferences are unavailable", "at runStartup"}, nullptr);
  image = screenshot("error_init_failed");
  EXPECT_EQ(find("errorTitle")->property("text").toString(), u"Init Failed");
  EXPECT_TRUE(shown("copyDetails") && shown("errorBox") && shown("traceBox"));
  EXPECT_FALSE(shown("retryButton"));
  // The copy icon is on screen: white strokes inside its box, not a missing-glyph box of the font.
  ASSERT_TRUE(shown("copyIcon"));
  EXPECT_EQ(find("copyDetailsText")->property("text").toString(), u"Copy Details");
  {
    QQuickItem* icon = find("copyIcon");
    const QPointF corner = icon->mapToScene({0, 0});
    // Counts near-white samples, one per logical pixel of a 16 by 16 box, 256 in all. A pixel
    // counts when red, green and blue are all above 230, so the blended edges of the strokes
    // mostly drop out. More than 30 have to remain.
    int white = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) {
        const QColor c = image.pixelColor(int((corner.x() + x) * ratio), int((corner.y() + y) * ratio));
        white += c.red() > 230 && c.green() > 230 && c.blue() > 230;
      }
    EXPECT_GT(white, 30);
  }
  // The title bar in the error colour, as the X server shows it.
  const QPointF bar = find("errorTitleBar")->mapToScene({4, 4});
  const QColor sampled = image.pixelColor(int(bar.x() * ratio), int(bar.y() * ratio));
  // A range instead of an exact colour: strongly red with little green. The shade may be tuned
  // without touching the test, while a neutral or surface-coloured bar fails it.
  EXPECT_GT(sampled.red(), 150);
  EXPECT_LT(sampled.green(), 80);
}

TEST_F(XvfbTest, TheStorageErrorPageInRussianAndJapanese) {
  auto find = [this](const char* name) -> QQuickItem* {
    QQuickItem* loader = item("page");
    QQuickItem* page = loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    return page ? page->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr;
  };
  for (auto [language, country, shot] : {std::tuple{"ru", "RU", "error_storage_ru"}, {"ja", "JP", "error_storage_ja"}}) {
    // The page takes its texts when it is made, so the table is loaded first and the page made again.
    const l10n::LocalizedMessages& m = l10n::loadLocalizedMessages(
        l10n::LocaleTag{QString::fromLatin1(language), std::nullopt, QString::fromLatin1(country)});
    // In the second round an error page is already up, with the Russian texts. Going through the
    // bootstrap page makes sure the failure that follows builds a new one.
    shell_.showBootstrap();
    shell_.showFailure(StartupFailure{true, "Local settings read failed", "t"}, [] {});
    const QImage image = screenshot(shot);
    ASSERT_FALSE(image.isNull());
    ASSERT_TRUE(find("errorTitle") && find("retryButton"));
    EXPECT_EQ(find("errorTitle")->property("text").toString(), m.preferencesReadFailed());
    EXPECT_EQ(find("retryButton")->property("text").toString(), m.retry());
    // Guards the comparisons above: if the table fell back to English, the page and the table
    // would still agree with each other.
    EXPECT_NE(m.retry(), u"Retry");
  }
  // The loaded language is shared by the whole process, and later tests compare English texts such
  // as the status chip's tooltip.
  l10n::loadLocalizedMessages(l10n::LocaleTag{QStringLiteral("en"), std::nullopt, std::nullopt});
}

TEST_F(XvfbTest, TheWindowsSizeIsTheViewSizeAndSetsTheViewMode) {
  // The callback does nothing; holding the subscription to the end of the test keeps a listener on
  // the view mode through both resizes.
  auto sub = container_->listen<models::ViewMode>(state::viewModeProvider, [](const auto&, const auto&) {});
  for (const auto& row : {std::pair{1280, models::ViewMode::desktop}, std::pair{500, models::ViewMode::mobile}}) {
    const int width = row.first;
    const models::ViewMode mode = row.second;
    window_->view().resize(width, 700);
    EXPECT_TRUE(waitFor([&] { return container_->read(state::viewModeProvider) == mode; })) << width;
    // Compared with the width the view really has, not the one asked for, since a window manager
    // may grant a different size.
    EXPECT_EQ(container_->read(state::viewSizeProvider).width, double(window_->view().width())) << width;
  }
}

// The account shell in the window: a bottom bar of Home, Plans, Mine and Tools up to 600 px, a rail of three with
// the settings button above; the narrow pager slides over 300 ms, the wide one jumps.
TEST_F(XvfbTest, TheShellsBarUpTo600PxAndItsRailAbove) {
  QQuickItem* navigator = item("navigator");
  ASSERT_TRUE(navigator);
  // Depth-first search by visual children, returning the first match or null. It finds items that
  // have no QObject parent inside the navigator. It is a std::function because the lambda has to
  // call itself.
  std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at, const QString& name) {
    if (!at || at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return static_cast<QQuickItem*>(nullptr);
  };
  auto visible = [&](const char* name) {
    QQuickItem* i = find(navigator, QString::fromLatin1(name));
    return i && i->isVisible();
  };
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
  window_->view().resize(600, 700);
  // Waits for both halves of the swap, since between them a layout could show both bars or none.
  // 600 is the last narrow width; the resize to 601 further down has to turn the result round.
  ASSERT_TRUE(waitFor([&] { return visible("bottomBar") && !visible("sideRail"); }));
  for (const char* d : {"barDestination_dashboard", "barDestination_plans", "barDestination_account",
                        "barDestination_tools"})
    EXPECT_TRUE(visible(d)) << d;
  screenshot("shell_bar");
  // Narrow: the strip slides; the page label is Plans at once, the strip gets there within the animation.
  QQuickItem* strip = find(navigator, QStringLiteral("homeStrip"));
  ASSERT_TRUE(strip);
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::plans);
  // The start of the slide is awaited before its end. Waiting for the end alone would also succeed
  // with a strip that jumped, or with one that had not begun to move.
  EXPECT_TRUE(waitFor([&] { return strip->property("sliding").toBool(); }, 2s)) << "no slide";
  EXPECT_TRUE(waitFor([&] { return !strip->property("sliding").toBool(); }, 5s));
  // The strip holds four pages side by side and Plans is the second, so it rests one page to the
  // left. With pages 600 px wide the strip is 2400 and x is -600.
  EXPECT_DOUBLE_EQ(strip->x(), -strip->width() / 4);

  window_->view().resize(601, 700);
  ASSERT_TRUE(waitFor([&] { return visible("sideRail") && !visible("bottomBar"); }));
  EXPECT_TRUE(visible("settingsButton"));
  EXPECT_TRUE(visible("railDestination_account"));
  // The rail has no entry for the tools page; the settings button above it takes that role, and
  // the end of this test checks that it is the one marked.
  EXPECT_FALSE(find(navigator, QStringLiteral("railDestination_tools")));
  // Wide: a jump.
  strip = find(navigator, QStringLiteral("homeStrip"));
  ASSERT_TRUE(strip);
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
  // Much shorter than the 300 ms of the slide: a strip that animated here would still be caught
  // moving.
  pump(50ms);
  EXPECT_FALSE(strip->property("sliding").toBool());
  EXPECT_DOUBLE_EQ(strip->x(), 0);
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::tools);
  ASSERT_TRUE(waitFor([&] { return find(navigator, QStringLiteral("settingsButton"))->property("checked").toBool(); }));
  screenshot("shell_rail");
}

TEST_F(XvfbTest, CtrlWHidesWithTheSettingOffAndCtrlShiftWDoesNothing) {
  setSetting([](models::AppSettingProps& a) { a.minimizeOnExit = false; });
  // Keys sent without a window go to whichever window has the focus, so this one is activated
  // first, and --sync makes the tool wait until that has happened.
  ASSERT_EQ(xdotool({QStringLiteral("windowactivate"), QStringLiteral("--sync"), windowId()}), 0);
  pump(300ms);
  // The combination that must do nothing is tried first: after Ctrl+W the window is hidden and
  // could no longer receive it. The 500 ms give a wrong hide time to show.
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+shift+w")}), 0);
  pump(500ms);
  EXPECT_TRUE(window_->view().isVisible());
  ASSERT_EQ(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+w")}), 0);
  EXPECT_TRUE(waitFor([this] { return !window_->view().isVisible(); }));
}

TEST_F(XvfbTest, DoubleClickOnTheTitleBarOfAMaximisedWindowRestoresIt) {
  window_->windowManager()->toggleMaximize();
  // Maximising is a request to the window manager and takes effect later. Clicking before the
  // state arrives would test a normal window, and the double click could then maximise it instead.
  ASSERT_TRUE(waitFor([this] { return window_->view().windowStates() & Qt::WindowMaximized; }));
  pump(300ms);
  // The coordinates are relative to the window: y 20 is the middle of the 40 px title bar, and x
  // 100 is far from the buttons on the right. Two left clicks 80 ms apart are close enough to
  // count as a double click.
  ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(), QStringLiteral("100"),
                     QStringLiteral("20"), QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                     QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")}),
            0);
  EXPECT_TRUE(waitFor([this] { return !(window_->view().windowStates() & Qt::WindowMaximized); }));
  // The manager keeps its own answer beside the window's state; both have to follow a change that
  // did not come through toggleMaximize().
  EXPECT_FALSE(window_->windowManager()->maximized());
}

TEST_F(XvfbTest, HiddenWindowPausesOnceAnimationStopsAndMouseMovementResumes) {
  // On the dashboard, whatever page an earlier test left: the settings list's rows take hover themselves.
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
  // The animation is not part of the window. Its ticks stopping shows that the pause holds
  // animations in the whole process, not just the drawing of this view.
  long long ticks = 0;
  QVariantAnimation animation;
  animation.setStartValue(0.0);
  animation.setEndValue(1.0);
  animation.setDuration(1000);
  // Loops without end, so that a standstill cannot be the animation simply finishing.
  animation.setLoopCount(-1);
  QObject::connect(&animation, &QVariantAnimation::valueChanged, [&] { ++ticks; });
  animation.start();

  // A show within the 5 s cancels the pause.
  window_->controller()->hideMainWindow();
  pump(2s);
  window_->controller()->showMainWindow();
  // 2 s hidden and 4 s shown make 6 s since the hide, past the moment when an uncancelled 5 s
  // pause would have fired.
  pump(4s);
  EXPECT_EQ(count("pause"), 0);
  EXPECT_GT(ticks, 0);

  window_->controller()->hideMainWindow();
  // The 5 s delay plus half a second of margin. Exactly one "pause" also shows that the cancelled
  // hide above left no second timer behind.
  pump(5500ms);
  EXPECT_EQ(count("pause"), 1);
  const long long frozen = ticks;
  pump(600ms);
  // One tick is allowed for a value change already under way when the count was taken; a running
  // animation would add many in 600 ms.
  EXPECT_LE(ticks - frozen, 1);

  window_->controller()->showMainWindow();
  // Checked with no pumping in between: showing the window has to resume within the call itself,
  // not in a later event.
  EXPECT_EQ(count("resume"), 1);
  pump(300ms);
  EXPECT_GT(ticks, frozen + 1);

  // Paused while shown: a press alone keeps it paused, a move over the window resumes.
  ASSERT_EQ(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), windowId(), QStringLiteral("200"),
                     QStringLiteral("200")}),
            0);
  // Delivers the pointer movement before the pause begins. Left in the queue, it would arrive
  // afterwards and count as the movement that resumes.
  pump(300ms);
  window_->controller()->renderPause().pause();
  ASSERT_EQ(count("pause"), 2);
  ASSERT_EQ(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}), 0);
  ASSERT_EQ(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}), 0);
  pump(400ms);
  // Still the one resume from showing the window; the press and release have been delivered by now
  // and added none.
  EXPECT_EQ(count("resume"), 1);
  EXPECT_TRUE(window_->controller()->renderPause().isPaused());
  // Moves the pointer from (200, 200) to (207, 205), still inside the window.
  ASSERT_EQ(xdotool({QStringLiteral("mousemove_relative"), QStringLiteral("7"), QStringLiteral("5")}), 0);
  EXPECT_TRUE(waitFor([this] { return count("resume") == 2; }, 2s));
}


// The pid of `parent`'s child running `name`, or 0.
qint64 childNamed(qint64 parent, const QString& name) {
  // Goes through the numeric entries of /proc; other names there do not parse as a number and are
  // skipped.
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool numeric = false;
    const qint64 pid = entry.toLongLong(&numeric);
    if (!numeric) continue;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process can end between the listing and this open, which is no error here.
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QString text = QString::fromUtf8(stat.readAll());
    // "pid (comm) state ppid ..."
    const qsizetype close = text.lastIndexOf(u')');
    // The name lies between the first opening and the last closing parenthesis, since it may
    // itself contain spaces or parentheses: "42 (a) b) S 7 ..." gives "a) b", with state S and
    // parent 7. Linux cuts this name to 15 characters, so a longer one passed to this function
    // would not match.
    const QString comm = text.mid(text.indexOf(u'(') + 1, close - text.indexOf(u'(') - 1);
    const QStringList rest = text.mid(close + 2).split(u' ');
    // After the name, field 0 is the state and field 1 the parent's pid. A zombie has already
    // ended and is not reported as a running child.
    if (comm == name && rest.size() > 1 && rest[1].toLongLong() == parent && rest[0] != u"Z") return pid;
  }
  return 0;
}

// The router inside the main window, in the application's own style: a change of the navigation state shows the
// page registered for its label, and back shows the previous page again and puts its label back.
TEST_F(XvfbTest, ANavigationChangeShowsItsPageAndBackRestoresThePrevious) {
  // The target is a label off the home screen's pager (which shows its own pages), not the start page: the probe
  // screen on a label the application's screens leave free, else a page of the application's own.
  struct Target {
    models::PageLabel label;
    // True when the probe page was registered for the label, so its object name is known. With
    // false the test can just expect some page other than the previous one.
    bool probe;
  };
  // Chosen once per process because registering a page changes the table for good: if the test is
  // repeated, a second search would find the probe's label taken.
  static const std::optional<Target> target = [this] {
    const QStringList taken = PageTable::instance().keys();
    const auto home = container_->read(state::currentNavigationItemsStateProvider).value;
    std::optional<Target> registered;
    // The position in the name table is also the enum value, which the casts below rely on.
    // Counting starts at 1 to leave out the first label.
    for (std::size_t i = 1; i < models::kEnumNames<models::PageLabel>.size(); ++i) {
      const auto key = QString::fromLatin1(models::kEnumNames<models::PageLabel>[i]);
      const bool onHome = std::any_of(home.begin(), home.end(), [i](const models::NavigationItem& n) {
        return static_cast<std::size_t>(n.label) == i;
      });
      if (onHome) continue;
      if (taken.contains(key)) {
        // Remembers the first label that has a page of its own but keeps searching, as a free
        // label further on is preferred. It is returned if the loop ends without finding one.
        if (!registered) registered = Target{static_cast<models::PageLabel>(i), false};
        continue;
      }
      PageTable::instance().registerPage(key, QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Screens/Probe/ProbePage.qml")));
      return std::optional(Target{static_cast<models::PageLabel>(i), true});
    }
    return registered;
  }();
  ASSERT_TRUE(target) << "every label is on the home screen";
  QQuickItem* navigator = item("navigator");
  ASSERT_TRUE(navigator);
  // Read from the navigator at each call, because the current item changes with each navigation
  // and an old pointer could refer to a page already gone.
  auto current = [navigator] { return navigator->property("currentItem").value<QQuickItem*>(); };
  auto shown = [&] { return current() ? current()->objectName() : QString(); };
  auto& label = state::currentPageLabelProvider;
  container_->notifier(label)->setState(models::PageLabel::dashboard);
  pump(200ms);
  const QString before = shown();
  ASSERT_FALSE(before.isEmpty());

  container_->notifier(label)->setState(target->label);
  // The probe is recognised by its name. For another page it is enough that a named page other
  // than the first is current.
  ASSERT_TRUE(waitFor([&] { return target->probe ? shown() == u"probePage" : !shown().isEmpty() && shown() != before; },
                      5s))
      << shown().toStdString();
  // Laid out by the root frame: the whole navigator, below the title bar.
  EXPECT_EQ(current()->width(), navigator->width());
  EXPECT_EQ(current()->height(), navigator->height());
  EXPECT_GT(navigator->mapToScene(QPointF()).y(), item("windowTitleBar")->mapToScene(QPointF()).y());
  // Its values come through the state module: the view mode and an empty group list.
  if (target->probe) {
    const QString text = current()->findChild<QQuickItem*>(QStringLiteral("probeText"))->property("text").toString();
    const auto mode = models::kEnumNames<models::ViewMode>[std::size_t(container_->read(state::viewModeProvider))];
    EXPECT_EQ(text, QString::fromLatin1(mode) + QStringLiteral(" 0"));
  }
  screenshot("navigation_probe");

  QVariant wentBack;
  // The navigator's function is called by name and returns a QVariant, as QML functions do. The
  // assertion covers the call being possible at all; whether there was a page to go back to is in
  // the returned value.
  ASSERT_TRUE(QMetaObject::invokeMethod(navigator, "back", Q_RETURN_ARG(QVariant, wentBack)));
  EXPECT_TRUE(wentBack.toBool());
  EXPECT_TRUE(waitFor([&] { return shown() == before; }, 5s)) << shown().toStdString();
  // Going back has to write the provider as well as change the page. Otherwise the label would
  // still name the page just left, and selecting that page again would be no change.
  EXPECT_EQ(container_->read(label), models::PageLabel::dashboard);
}

// The root frame opens on the home screen with the dashboard page: drawn, its chip telling the core's status.
TEST_F(XvfbTest, TheRootOpensOnTheDashboard) {
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::dashboard);
  // No core runs in this test: the status is put into the provider by hand, and the chip has to
  // follow it.
  container_->notifier(state::coreStatusProvider)->setState(models::CoreStatus::connected);
  QQuickItem* navigator = item("navigator");
  ASSERT_TRUE(navigator);
  // The pager's pages hang in the visual tree only.
  std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at, const QString& name) {
    if (!at || at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return static_cast<QQuickItem*>(nullptr);
  };
  ASSERT_TRUE(waitFor([&] { return find(navigator, QStringLiteral("coreStatusChip")) != nullptr; }, 5s));
  auto* current = navigator->property("currentItem").value<QQuickItem*>();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->objectName(), u"homeShell");
  ASSERT_TRUE(find(current, QStringLiteral("dashboardPage")));
  QQuickItem* chip = find(current, QStringLiteral("coreStatusChip"));
  EXPECT_TRUE(waitFor([&] { return chip->property("tooltip").toString() == u"Connected · Restart the proxy core"; }, 5s))
      << chip->property("tooltip").toString().toStdString();
  const QImage image = screenshot("dashboard");
  ASSERT_FALSE(image.isNull());
  // Samples every seventh pixel both ways and keeps the distinct colours; 700 by 700 pixels give
  // 10,000 samples. An empty page has just a few flat colours, while text, icons and cards with
  // smooth edges bring many more than 20.
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 7)
    for (int x = 0; x < image.width(); x += 7) colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 20) << "the dashboard is drawn";
}

// The Settings page on the pager's tools label, its theme page, and a preset colour picked there: the root frame
// re-themes at once with the scheme generated from that seed.
TEST_F(XvfbTest, APresetColourPickedOnTheThemePageReThemesTheRoot) {
  // Brightness and variant are fixed here because the expected scheme below is computed from the
  // same two values and the seed. Changing one place without the other makes the colours differ.
  setTheme([](models::ThemeProps& t) {
    t.themeMode = models::ThemeMode::light;
    t.schemeVariant = models::DynamicSchemeVariant::content;
  });
  // Unlike the searches in other tests, this one accepts visible items only. A hidden item with
  // the right name is searched further instead of returned, so a page that is kept but not shown
  // does not count.
  std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at, const QString& name) {
    if (!at || (at->objectName() == name && at->isVisible())) return at;
    for (QQuickItem* child : at->childItems())
      if (QQuickItem* hit = find(child, name)) return hit;
    return static_cast<QQuickItem*>(nullptr);
  };
  QQuickItem* everything = window_->view().contentItem();
  container_->notifier(state::currentPageLabelProvider)->setState(models::PageLabel::tools);
  ASSERT_TRUE(waitFor([&] { return find(everything, QStringLiteral("settingsEntry_theme")) != nullptr; }, 10s));
  screenshot("tools_page");
  // Emits the signal directly, with no pointer event, so the entry need not be scrolled into view.
  ASSERT_TRUE(QMetaObject::invokeMethod(find(everything, QStringLiteral("settingsEntry_theme")), "clicked"));
  ASSERT_TRUE(waitFor([&] { return find(everything, QStringLiteral("colorSwatch_3")) != nullptr; }, 10s));
  screenshot("theme_page");

  // The fourth entry: the third preset (the first entry follows the system accent).
  constexpr std::int64_t kSeed = 0xFF008C85;
  ASSERT_TRUE(QMetaObject::invokeMethod(find(everything, QStringLiteral("colorSwatch_3")), "tapped"));
  ASSERT_TRUE(waitFor([&] { return container_->read(state::themeSettingProvider).primaryColor == kSeed; }, 5s));
  // Computed here from the seed, so the check covers the whole way from the picked swatch through
  // the provider to the colour of the root background.
  const QColor expected = QColor::fromRgba(
      color::schemeForSeed(color::Argb(kSeed), color::Brightness::light, color::Variant::content)[color::Role::surface]);
  EXPECT_TRUE(waitFor([&] { return item("pageBackground")->property("color").value<QColor>().rgb() == expected.rgb(); }, 5s))
      << item("pageBackground")->property("color").value<QColor>().name().toStdString() << " vs "
      << expected.name().toStdString();
  screenshot("theme_page_retinted");
  // Left through its back handling before the window goes.
  QQuickItem* guard = find(find(everything, QStringLiteral("themePage")), QStringLiteral("popGuard"));
  ASSERT_TRUE(guard);
  ASSERT_TRUE(QMetaObject::invokeMethod(guard, "requestPop"));
  // Searched again by name in each round, because the page and its guard may be destroyed once the
  // pop is done.
  EXPECT_TRUE(waitFor([&] { return find(everything, QStringLiteral("themePage")) == nullptr; }, 5s));
}

// A zombie counts as gone: it no longer runs and is just waiting to be collected by its parent.
// The state letter stands two characters after the last closing parenthesis, so "42 (x) Z 1" gives
// Z.
bool processGone(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QString text = QString::fromUtf8(stat.readAll());
  return text.mid(text.lastIndexOf(u')') + 2, 1) == u"Z";
}

// The real application in a new home, on the threaded render loop: the first frame's work runs once, the core is
// started and connected, and it ends with the application.
TEST(AppStartTest, ANewHomeGetsItsCoreConnectedAndTheCoreEndsWithTheApp) {
  ASSERT_TRUE(xServer().ok());
  // Holds the home, data, settings and runtime directories of this run. It is declared before the
  // process object, so it is removed after that is gone.
  QTemporaryDir root;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QStringLiteral("QSG_RENDER_LOOP"), QStringLiteral("threaded"));
  env.insert(QStringLiteral("HOME"), root.path());
  env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
  const QString runtime = root.filePath(QStringLiteral("rt"));
  QDir().mkpath(runtime);
  // A runtime directory has to be accessible to its owner alone, with mode 0700; programs that
  // check this would complain about a wider one or refuse it.
  QFile(runtime).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
  QProcess app;
  app.setProcessEnvironment(env);
  // Both output channels go into one text, which keeps the log lines together for the searches and
  // for the failure messages.
  app.setProcessChannelMode(QProcess::MergedChannels);
  QElapsedTimer started;
  started.start();
  app.start(QStringLiteral(TARVOLEN_EXE));
  ASSERT_TRUE(app.waitForStarted(10000));

  QString out;
  qint64 core = 0;
  qint64 coreAfter = -1;
  // The limit only bounds a hang: a sanitized start on a loaded machine takes seconds.
  while (started.elapsed() < 90000 && app.state() == QProcess::Running) {
    app.waitForReadyRead(100);
    out += QString::fromUtf8(app.readAll());
    // The pid is taken once, while the application is still the parent. After the exit the core
    // could no longer be found as its child, and processGone() needs this number.
    if (!core && (core = childNamed(app.processId(), QStringLiteral("tarvolenCore")))) coreAfter = started.elapsed();
    // Needs both, as the core process can appear well before the application reports that it is
    // initialised. If the application ends early the loop stops by its condition, and the
    // assertions below print the output.
    if (core && out.contains(QStringLiteral("[APP] init result: true"))) break;
  }
  ASSERT_NE(core, 0) << out.toStdString();
  ASSERT_TRUE(out.contains(QStringLiteral("[APP] IPC Connected"))) << out.toStdString();
  ASSERT_TRUE(out.contains(QStringLiteral("[APP] init result: true"))) << out.toStdString();
  std::printf("core running after %lld ms, initialised after %lld ms\n", static_cast<long long>(coreAfter),
              static_cast<long long>(started.elapsed()));
  pump(1500ms);  // frames queued behind the first one are delivered by now
  out += QString::fromUtf8(app.readAll());
  EXPECT_EQ(out.count(QStringLiteral("[APP] first frame")), 1) << out.toStdString();

  // SIGTERM runs the whole exit: the core is shut down before the window goes, "exit" is the last line.
  QElapsedTimer exiting;
  exiting.start();
  app.terminate();
  // The core is checked after the application has ended, with no grace period: a core that is
  // still shutting down at that point counts as left behind.
  ASSERT_TRUE(app.waitForFinished(30000));
  std::printf("exit after SIGTERM took %lld ms\n", static_cast<long long>(exiting.elapsed()));
  out += QString::fromUtf8(app.readAll());
  EXPECT_TRUE(processGone(core)) << "core " << core << " outlived the app";
  // Takes the last marked line and cuts it at its line break, so unmarked output from libraries
  // after it does no harm: "[APP] exit" followed by another line still gives "[APP] exit".
  const qsizetype last = out.lastIndexOf(QStringLiteral("[APP] "));
  ASSERT_GE(last, 0);
  EXPECT_EQ(out.mid(last).section(u'\n', 0, 0).trimmed(), QStringLiteral("[APP] exit")) << out.toStdString();
  EXPECT_EQ(out.count(QStringLiteral("[APP] init result: true")), 1) << out.toStdString();
}

// The real application under a tray host of the test's own (a private session bus): Exit in its tray menu runs
// the exit, which ends the core before the application.
TEST(AppStartTest, TheTraysExitEndsTheCoreAndTheApp) {
  ASSERT_TRUE(xServer().ok());
  // This process answers on the bus as the tray host, for which it needs an application object and
  // a running event loop.
  testApp();
  QProcess daemon;
  // With --nofork the daemon stays this test's child and can be killed at the end; --print-address
  // writes the address to the output, from which it is read below.
  daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address")});
  ASSERT_TRUE(daemon.waitForStarted(10000));
  ASSERT_TRUE(daemon.waitForReadyRead(10000));
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());
  {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("tray-host"));
    ASSERT_TRUE(bus.isConnected());
    testing::TrayWatcher watcher;
    ASSERT_TRUE(watcher.start(bus));

    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), root.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    // Set for the application alone. This process reaches the same private bus through the named
    // connection above, so the tray of the session running the tests is not involved.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    const QString runtime = root.filePath(QStringLiteral("rt"));
    QDir().mkpath(runtime);
    QFile(runtime).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(TARVOLEN_EXE));
    ASSERT_TRUE(app.waitForStarted(10000));
    QString out;
    qint64 core = 0;
    QElapsedTimer started;
    started.start();
    // The watcher answers from this loop: the application's tray asks it at start.
    while (started.elapsed() < 90000 && app.state() == QProcess::Running) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      // Kept short because this wait runs none of the test's events: a long one would delay the
      // watcher's answers to the application.
      app.waitForReadyRead(20);
      out += QString::fromUtf8(app.readAll());
      if (!core) core = childNamed(app.processId(), QStringLiteral("tarvolenCore"));
      if (core && out.contains(QStringLiteral("[APP] init result: true")) && !watcher.items.isEmpty()) break;
    }
    ASSERT_NE(core, 0) << out.toStdString();
    ASSERT_FALSE(watcher.items.isEmpty()) << out.toStdString();
    const QString item = watcher.items.front();
    int exitId = -1;
    // The item can be registered before its menu is readable or has its Exit entry, so the layout
    // is fetched again until a positive id comes back, for at most 200 rounds.
    for (int i = 0; i < 200 && exitId <= 0; ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
      auto menu = testing::trayMenuLayout(bus, item);
      exitId = menu ? testing::trayMenuId(*menu, "Exit") : -1;
    }
    ASSERT_GT(exitId, 0);
    QElapsedTimer exiting;
    exiting.start();
    // The click goes over the bus like one from a real panel, so the application's own menu
    // handling is what starts the exit.
    testing::clickTrayMenu(bus, item, exitId);
    ASSERT_TRUE(app.waitForFinished(30000)) << out.toStdString();
    std::printf("exit from the tray took %lld ms\n", static_cast<long long>(exiting.elapsed()));
    out += QString::fromUtf8(app.readAll());
    EXPECT_TRUE(processGone(core)) << "core " << core << " outlived the app";
    const qsizetype last = out.lastIndexOf(QStringLiteral("[APP] "));
    ASSERT_GE(last, 0);
    EXPECT_EQ(out.mid(last).section(u'\n', 0, 0).trimmed(), QStringLiteral("[APP] exit")) << out.toStdString();
    watcher.stop();
  }
  // Done after the inner scope has closed, when the watcher and the local connection object no
  // longer use the connection. The name has to be the one given to connectToBus.
  QDBusConnection::disconnectFromBus(QStringLiteral("tray-host"));
  daemon.kill();
  daemon.waitForFinished(10000);
}


// gsettings in `env`: the keyfile backend of the test's home.
QString gsettings(const QProcessEnvironment& env, const QStringList& args) {
  QProcess g;
  g.setProcessEnvironment(env);
  g.start(QStringLiteral("gsettings"), args);
  // A failure returns a marker and not an empty string, because a successful "set" prints nothing
  // and is checked by comparing with the empty string.
  if (!g.waitForFinished(10000) || g.exitCode() != 0) return QStringLiteral("<gsettings failed>");
  return QString::fromUtf8(g.readAllStandardOutput()).trimmed();
}

// The desktop's HTTP proxy as gsettings reads it: "mode host:port".
QString desktopProxy(const QProcessEnvironment& env) {
  auto get = [&](const char* schema, const char* key) {
    return gsettings(env, {QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)});
  };
  // gsettings prints strings in quotes and numbers bare, so a result reads 'manual'
  // 'proxy.corp.test':3128, quotes included. Each call starts three processes, which matters to a
  // caller that polls.
  return get("org.gnome.system.proxy", "mode") + u' ' + get("org.gnome.system.proxy.http", "host") + u':' +
         get("org.gnome.system.proxy.http", "port");
}

// The stored settings of the home the first run laid out: connect at start on `mixed`, the resolver on `dns`
// asking 127.0.0.1 only.
::testing::AssertionResult seedAutoRun(const QString& root, int mixed, int dns) {
  // Searched by name through the whole tree, so the test does not depend on the folder the
  // application chooses. The application has to have run once, or there is nothing to change.
  QDirIterator it(root, {QStringLiteral("shared_preferences.json")}, QDir::Files, QDirIterator::Subdirectories);
  if (!it.hasNext()) return ::testing::AssertionFailure() << "no preferences in the home";
  QFile prefs(it.next());
  if (!prefs.open(QIODevice::ReadOnly)) return ::testing::AssertionFailure() << "preferences not readable";
  QJsonObject stored = QJsonDocument::fromJson(prefs.readAll()).object();
  prefs.close();
  // The settings are JSON kept as a string inside the outer JSON, so they are parsed a second time
  // here and turned back into a string before they are stored.
  QJsonObject config = QJsonDocument::fromJson(stored.value(QStringLiteral("config")).toString().toUtf8()).object();
  QJsonObject app = config.value(QStringLiteral("appSettingProps")).toObject();
  app.insert(QStringLiteral("autoRun"), true);
  config.insert(QStringLiteral("appSettingProps"), app);
  QJsonObject patch = config.value(QStringLiteral("patchVexloConfig")).toObject();
  patch.insert(QStringLiteral("mixed-port"), mixed);
  // value() gives a copy. Each changed object has to be inserted into its parent again, from the
  // inside out: the resolver into the patch, the patch into the config, the config into the stored
  // text.
  QJsonObject resolver = patch.value(QStringLiteral("dns")).toObject();
  resolver.insert(QStringLiteral("listen"), QStringLiteral("127.0.0.1:%1").arg(dns));
  for (const char* key : {"nameserver", "default-nameserver", "proxy-server-nameserver"})
    resolver.insert(QString::fromLatin1(key), QJsonArray{QStringLiteral("127.0.0.1")});
  resolver.insert(QStringLiteral("fallback"), QJsonArray{});
  patch.insert(QStringLiteral("dns"), resolver);
  config.insert(QStringLiteral("patchVexloConfig"), patch);
  const QString next = QString::fromUtf8(QJsonDocument(config).toJson(QJsonDocument::Compact));
  stored.insert(QStringLiteral("config"), next);
  // The second copy is changed along with the first when it exists, so that the two do not
  // disagree at the next start.
  if (stored.contains(QStringLiteral("config.lastGood"))) stored.insert(QStringLiteral("config.lastGood"), next);
  // Truncated, because a shorter text written over the old one would leave its end behind and make
  // the file invalid JSON.
  if (!prefs.open(QIODevice::WriteOnly | QIODevice::Truncate)) return ::testing::AssertionFailure() << "not writable";
  prefs.write(QJsonDocument(stored).toJson(QJsonDocument::Compact));
  return ::testing::AssertionSuccess();
}

// The real application connected at start with the system proxy on, over a user's own desktop proxy: SIGTERM
// and the tray's Exit each end the core and put the user's proxy back.
TEST(AppExitTest, SigtermAndTheTraysExitLeaveNoCoreAndPutTheUsersDesktopProxyBack) {
  ASSERT_TRUE(xServer().ok());
  testApp();
  if (QStandardPaths::findExecutable(QStringLiteral("gsettings")).isEmpty()) GTEST_SKIP() << "no gsettings";
  QProcess daemon;
  daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address")});
  ASSERT_TRUE(daemon.waitForStarted(10000));
  ASSERT_TRUE(daemon.waitForReadyRead(10000));
  const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
  ASSERT_FALSE(address.isEmpty());
  {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("exit-tray-host"));
    ASSERT_TRUE(bus.isConnected());

    QTemporaryDir root;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    for (const char* sub : {"home", "data", "config", "cache", "rt"}) QDir(root.path()).mkpath(QString::fromLatin1(sub));
    env.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    // Owner-only access, as a runtime directory requires; it is set after the loop above has
    // created the directory.
    QFile(root.filePath(QStringLiteral("rt"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.filePath(QStringLiteral("rt")));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // The desktop's proxy lives in a keyfile of the home; no public address lookups.
    env.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    // Keeps the desktop the tests are run from out of the application's environment, so the
    // outcome does not depend on that machine's session.
    env.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
    env.insert(QString::fromLatin1(state::kIpLookupOriginsVariable), QString());

    // The user's own proxy.
    for (const QStringList& set : {QStringList{"org.gnome.system.proxy.http", "host", "'proxy.corp.test'"},
                                   QStringList{"org.gnome.system.proxy.http", "port", "3128"},
                                   QStringList{"org.gnome.system.proxy", "mode", "'manual'"}})
      ASSERT_EQ(gsettings(env, QStringList{QStringLiteral("set")} + set), QString());
    // The reference for the checks after each exit, in the quoted form desktopProxy() returns.
    const QString users = QStringLiteral("'manual' 'proxy.corp.test':3128");
    ASSERT_EQ(desktopProxy(env), users);

    // Starts the application and gathers its output until the condition holds, the application
    // ends or two minutes pass. It does not tell which of these happened, and it leaves the
    // application running, so the caller checks the result and ends the process. The condition is
    // called before each round and may poll on its own.
    auto run = [&](QProcess& app, const std::function<bool(const QString&)>& until) {
      app.setProcessEnvironment(env);
      app.setProcessChannelMode(QProcess::MergedChannels);
      app.start(QStringLiteral(TARVOLEN_EXE));
      QString out;
      if (!app.waitForStarted(10000)) return out;
      QElapsedTimer t;
      t.start();
      // The limit only bounds a hang: a sanitized start on a loaded machine takes seconds.
      while (t.elapsed() < 120000 && app.state() == QProcess::Running && !until(out)) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        app.waitForReadyRead(100);
        out += QString::fromUtf8(app.readAll());
      }
      return out;
    };

    // A first run lays out the home; left unconnected, it keeps the user's proxy.
    {
      QProcess first;
      const QString out = run(first, [](const QString& o) { return o.contains(QStringLiteral("[APP] init result: true")); });
      ASSERT_TRUE(out.contains(QStringLiteral("[APP] init result: true"))) << out.toStdString();
      // This run has to be over before the settings are edited: a running application could write
      // its own values over them.
      first.terminate();
      ASSERT_TRUE(first.waitForFinished(30000));
      EXPECT_EQ(desktopProxy(env), users);
    }
    // The ports are chosen once because the settings are written once; both rounds below start
    // with the same pair.
    const int mixed = ::testsupport::lowFreePort();
    const int dns = ::testsupport::lowFreePort();
    ASSERT_TRUE(seedAutoRun(root.path(), mixed, dns));
    const QString ours = QStringLiteral("'manual' '127.0.0.1':%1").arg(mixed);

    // Both rounds use the same home and the same desktop settings, so the second starts from what
    // the first left and needs the user's proxy to be back.
    for (const bool tray : {false, true}) {
      const char* how = tray ? "tray Exit" : "SIGTERM";
      testing::TrayWatcher watcher;
      if (tray) {
        ASSERT_TRUE(watcher.start(bus));
      }
      QProcess app;
      qint64 core = 0;
      QElapsedTimer polled;
      polled.start();
      bool connected = false;
      QString out = run(app, [&](const QString& o) {
        // Comes before the early returns so that the pid is picked up as soon as the core exists,
        // whatever the log says by then.
        if (!core) core = childNamed(app.processId(), QStringLiteral("tarvolenCore"));
        if (!o.contains(QStringLiteral("[APP] init result: true")) || (tray && watcher.items.isEmpty())) return false;
        // Asks the desktop at most about three times a second, since one question starts three
        // gsettings processes and would slow the start that is being waited for.
        if (polled.elapsed() < 300) return false;
        polled.restart();
        // The result is stored as well as returned: after the loop it tells a proxy that was set
        // from a wait that ran out.
        return connected = desktopProxy(env) == ours;
      });
      ASSERT_NE(core, 0) << how << "\n" << out.toStdString();
      ASSERT_TRUE(connected) << how << ": " << desktopProxy(env).toStdString() << "\n" << out.toStdString();

      QElapsedTimer exiting;
      if (tray) {
        int exitId = -1;
        for (int i = 0; i < 200 && exitId <= 0; ++i) {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
          auto menu = testing::trayMenuLayout(bus, watcher.items.front());
          exitId = menu ? testing::trayMenuId(*menu, "Exit") : -1;
        }
        ASSERT_GT(exitId, 0);
        exiting.start();
        testing::clickTrayMenu(bus, watcher.items.front(), exitId);
      } else {
        exiting.start();
        app.terminate();
      }
      ASSERT_TRUE(app.waitForFinished(30000)) << how << "\n" << out.toStdString();
      std::printf("%s with the system proxy on took %lld ms\n", how, static_cast<long long>(exiting.elapsed()));
      // Adds what was written after run() returned, which includes the lines of the exit; without
      // it the last line checked below would come from the start.
      out += QString::fromUtf8(app.readAll());
      EXPECT_TRUE(processGone(core)) << how << ": core " << core << " outlived the app";
      const qsizetype last = out.lastIndexOf(QStringLiteral("[APP] "));
      ASSERT_GE(last, 0);
      EXPECT_EQ(out.mid(last).section(u'\n', 0, 0).trimmed(), QStringLiteral("[APP] exit")) << how << "\n"
                                                                                            << out.toStdString();
      // Read after the process has ended, so the restoration has to be finished by then and not
      // merely begun.
      EXPECT_EQ(desktopProxy(env), users) << how << "\n" << out.toStdString();
      // The backup is searched for by name in the whole tree. One left behind could be taken at a
      // later start for a proxy still to be restored.
      QDirIterator backup(root.path(), {QStringLiteral("system_proxy_backup.json")}, QDir::Files,
                          QDirIterator::Subdirectories);
      EXPECT_FALSE(backup.hasNext()) << how << ": the backup stays after a clean restore";
      watcher.stop();
    }
  }
  QDBusConnection::disconnectFromBus(QStringLiteral("exit-tray-host"));
  daemon.kill();
  daemon.waitForFinished(10000);
}

}  // namespace
}  // namespace tarvolen::shell
