/*
 * Puts the shell's real window through its bootstrap, error and root views and checks which QML
 * items are visible, what they say and where they lie. A test changes the ShellState or calls the
 * MainWindow, lets events settle and finds items by objectName below the view's root object.
 * Colours are sampled from a grabbed image of the window. The last test watches the placement sink
 * while the window is moved.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/QQmlExtensionPlugin>

#include "app/models/settings.h"
#include "app/shell/main_window.h"
#include "app/shell/startup.h"
#include "app/state/utils/clock.h"
#include "app/ui_kit/notice_overlay_state.h"
#include "tests/app/shell/shell_test_support.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)

namespace tarvolen::shell {
namespace {

using namespace std::chrono_literals;

class ScreensTest : public ::testing::Test {
 protected:
  ScreensTest() {
    // QImage::save does not create folders, so the target has to exist before the first
    // screenshot.
    QDir().mkpath(QStringLiteral(SCREENSHOT_DIR));
  }
  void settle() {
    // Handling one event can post another, hence many turns; the clock is then advanced by
    // nothing, so no virtual time passes.
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents();
    clock.advance(0ms);
  }
  QQuickItem* item(const char* name) { return window.view().rootObject()->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  // A missing item counts as not shown, and so does one whose parent is hidden or whose size is
  // zero.
  bool shown(const char* name) {
    QQuickItem* i = item(name);
    return i && i->isVisible() && i->width() > 0 && i->height() > 0;
  }
  // Grabs the window, keeps it as a PNG beside the test's build files, and gives it.
  QImage screenshot(const char* name) {
    settle();
    QImage image = window.view().grabWindow();
    image.save(QStringLiteral(SCREENSHOT_DIR "/") + QString::fromLatin1(name) + QStringLiteral(".png"));
    return image;
  }

  // Members are built in declaration order, and before the constructor's body, so this one makes
  // the application ahead of the shell and the window. Destruction runs the other way: the window
  // goes before the log, shell and clock it refers to.
  struct AppFirst {
    AppFirst() { testApp(); }
  } appFirst;
  state::VirtualClock clock;
  ShellState shell{clock};
  std::vector<QString> log;
  MainWindow window{shell, clock, [this](const QString& l) { log.push_back(l); }};
};

TEST_F(ScreensTest, BootstrapErrorFormsAndRootFrame) {
  ASSERT_TRUE(log.empty()) << log.front().toStdString();
  window.showBootstrapWindow();
  shell.setBootstrapStatus(QString::fromUtf8(kStatusCore));
  QImage image = screenshot("bootstrap");
  ASSERT_FALSE(image.isNull());
  EXPECT_TRUE(shown("bootstrapSpinner"));
  ASSERT_TRUE(item("bootstrapStatus"));
  EXPECT_EQ(item("bootstrapStatus")->property("text").toString(), QString::fromUtf8(kStatusCore));
  // The status sits below the spinner, both centred.
  EXPECT_GT(item("bootstrapStatus")->mapToScene({0, 0}).y(), item("bootstrapSpinner")->mapToScene({0, 0}).y() + 32);

  shell.showFailure(StartupFailure{true, "Local settings read failed", "t"}, [] {});
  image = screenshot("error_storage");
  EXPECT_TRUE(shown("retryButton"));
  EXPECT_TRUE(shown("storageBody"));
  EXPECT_EQ(item("errorTitle")->property("text").toString(), u"Could not read local settings");
  EXPECT_FALSE(shown("copyDetails"));

  // With the first field false and no retry callback the general form appears: a fixed title, the
  // given message, the trace and a copy button in place of Retry.
  shell.showFailure(StartupFailure{false, "Bad state: Shared preferences are unavailable", "at runStartup"}, nullptr);
  image = screenshot("error_init_failed");
  EXPECT_EQ(item("errorTitle")->property("text").toString(), u"Init Failed");
  EXPECT_EQ(item("errorText")->property("text").toString(), u"Bad state: Shared preferences are unavailable");
  EXPECT_TRUE(shown("copyDetails"));
  EXPECT_TRUE(shown("errorBox"));
  EXPECT_TRUE(shown("traceBox"));
  EXPECT_FALSE(shown("retryButton"));
  // The title bar is drawn in the error colour.
  const QPointF bar = item("errorTitleBar")->mapToScene({4, 4});
  // Scene positions are logical while the image is in device pixels: at a ratio of 2, scene x 4 is
  // image column 8.
  const QColor sampled = image.pixelColor(int(bar.x() * image.devicePixelRatio()), int(bar.y() * image.devicePixelRatio()));
  EXPECT_GT(sampled.red(), 150);
  EXPECT_LT(sampled.green(), 80);

  shell.showRoot();
  shell.noticeState().addNotice(QStringLiteral("Profile saved"));
  image = screenshot("root_frame");
  EXPECT_TRUE(shown("rootFrame"));
  EXPECT_TRUE(shown("navigator"));
  EXPECT_TRUE(shown("noticeCard"));
  EXPECT_GE(item("noticeCard")->height(), 54);
  EXPECT_LE(item("noticeCard")->width(), 500);
  EXPECT_EQ(item("noticeArea")->mapToScene({0, 0}).y(), 104);
}

TEST_F(ScreensTest, OfTwoQuickMovesOnlyTheSecondIsSaved) {
  std::vector<models::WindowProps> saved;
  window.setPlacementSink([&](const models::WindowProps& p) { saved.push_back(p); });
  models::WindowProps stored;
  stored.width = 600;
  stored.height = 450;
  stored.left = 40;
  stored.top = 30;
  window.showBootstrapWindow();
  auto placed = window.bringUpMainWindow(stored);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 600);
  settle();
  // Drops whatever was reported while the window came up, so that only the two moves below count.
  saved.clear();
  // No event is processed between the two moves, so a sink that was called for each of them would
  // hold two entries after settle.
  window.view().setPosition(60, 50);
  window.view().setPosition(70, 55);
  settle();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].left, 70);
  EXPECT_EQ(saved[0].top, 55);
  EXPECT_EQ(saved[0].width, 600);
}

}  // namespace
}  // namespace tarvolen::shell
