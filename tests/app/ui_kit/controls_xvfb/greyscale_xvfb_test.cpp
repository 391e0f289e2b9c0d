// The greyscale wrapper drawn for real: a red swatch reads the matrix's grey while disabled and red again after,
// and a slider dragged across the switch keeps its drag.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include "tests/support/event_pump.h"
#include "tests/support/quick_app.h"
#include "tests/support/x_server.h"

// A static plugin is registered only when something refers to it, which this macro does. The
// import path set in SetUp then lets the engine find the module in the resources.
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)

namespace tarvolen::ui_kit {
namespace {

using namespace std::chrono_literals;

// The server starts on the first call and is then shared by the whole process, as a function's
// static is built once.
tarvolen::testing::XServer& xServer() {
  static tarvolen::testing::XServer server(XVFB, nullptr, "1024x768x24");
  return server;
}

QGuiApplication& app() { return tarvolen::testing::openGlApp("app_ui_kit_controls_xvfb_test"); }

using tarvolen::testing::waitFor;

// The two aliases make the wrapper and the slider readable as properties of the window. The swatch
// ends at y 100 and the slider starts at 120, so the slider never covers the pixel that is read.
constexpr const char* kHarness = R"(
import QtQuick
import QtQuick.Controls
import Tarvolen.UiKit.Controls
Window {
    width: 300; height: 200; visible: true; color: "white"
    property alias wrapper: wrapper
    property alias slider: slider
    GreyscaleWhenDisabled {
        id: wrapper
        x: 0; y: 0; width: 300; height: 200
        Rectangle { x: 0; y: 0; width: 100; height: 100; color: "#FFFF0000" }
        Slider { id: slider; x: 0; y: 120; width: 300; from: 0; to: 100; value: 0 }
    }
}
)";

// Each test gets its own engine and window, while the X server and the application are shared. The
// server has to be up before the application is created, as the application connects to it.
class GreyscaleXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xServer().ok());
    app();
    engine_ = std::make_unique<QQmlEngine>();
    engine_->addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(engine_.get());
    std::vector<QString> warnings;
    QObject::connect(engine_.get(), &QQmlEngine::warnings, [&](const QList<QQmlError>& list) {
      for (const auto& e : list) warnings.push_back(e.toString());
    });
    // The text is compiled from memory; the URL only gives it a name for messages and a base for
    // relative paths.
    component.setData(kHarness, QUrl(QStringLiteral("file:///harness.qml")));
    window_.reset(qobject_cast<QQuickWindow*>(component.create()));
    ASSERT_TRUE(window_) << component.errorString().toStdString();
    // Until the window is exposed there may be nothing drawn to grab.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    ASSERT_TRUE(warnings.empty()) << warnings.front().toStdString();
  }

  QColor swatch() {
    const QImage shot = window_->grabWindow();
    // The middle of the 100 × 100 swatch, away from edges where colours could blend.
    return shot.pixelColor(50, 50);
  }
  void setDisabled(bool on) {
    window_->property("wrapper").value<QObject*>()->setProperty("disabled", on);
    // The condition never holds, so this waits out the full 100 ms, leaving time for the new state
    // to be drawn.
    waitFor([] { return false; }, 100ms);
  }

  void TearDown() override {
    // Objects created by an engine must go before it does, so the window is released first.
    window_.reset();
    engine_.reset();
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
};

TEST_F(GreyscaleXvfbTest, DisabledRedReadsTheMatrixGrey) {
  EXPECT_EQ(swatch(), QColor(255, 0, 0));
  setDisabled(true);
  const QColor grey = swatch();
  // All three channels must agree, not just the brightness; 1 is left for rounding.
  for (int channel : {grey.red(), grey.green(), grey.blue()}) EXPECT_NEAR(channel, 84, 1);
  setDisabled(false);
  EXPECT_EQ(swatch(), QColor(255, 0, 0));
}

TEST_F(GreyscaleXvfbTest, SliderKeepsItsDragAcrossTheSwitch) {
  QObject* slider = window_->property("slider").value<QObject*>();
  auto* item = qobject_cast<QQuickItem*>(slider);
  ASSERT_TRUE(item);
  // The wrapper sits at the window's origin and the slider at x 0, so these item coordinates serve
  // as window coordinates.
  const int y = static_cast<int>(item->y() + item->height() / 2);
  auto* handle = slider->property("handle").value<QQuickItem*>();
  ASSERT_TRUE(handle);
  // Pressing on the handle's centre starts the drag without a jump in the value.
  const int x0 = static_cast<int>(handle->x() + handle->width() / 2);
  QTest::mousePress(window_.get(), Qt::LeftButton, {}, QPoint(x0, y));
  QTest::mouseMove(window_.get(), QPoint(x0 + 40, y));
  QTest::mouseMove(window_.get(), QPoint(x0 + 80, y));
  ASSERT_TRUE(slider->property("pressed").toBool());
  const double before = slider->property("value").toDouble();
  EXPECT_GT(before, 0);
  setDisabled(true);
  EXPECT_TRUE(slider->property("pressed").toBool());
  QTest::mouseMove(window_.get(), QPoint(x0 + 150, y));
  // Being still pressed is not enough: the value must also go on following the mouse while the
  // wrapper is disabled.
  EXPECT_GT(slider->property("value").toDouble(), before);
  setDisabled(false);
  QTest::mouseMove(window_.get(), QPoint(x0 + 200, y));
  QTest::mouseRelease(window_.get(), Qt::LeftButton, {}, QPoint(x0 + 200, y));
  EXPECT_FALSE(slider->property("pressed").toBool());
  // The handle can travel at most the slider's width of 300, so 200 from the start is at least
  // about two thirds of the way, a value near 66 or more.
  EXPECT_GT(slider->property("value").toDouble(), 50);
}

}  // namespace
}  // namespace tarvolen::ui_kit
