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
#include <QtQml/QQmlExtensionPlugin>

#include <gtest/gtest.h>

Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)

namespace {

// Controls made under the application's style, with the scheme roles the root frame would set.
constexpr const char* kControls = R"(
import QtQuick
import QtQuick.Controls
import Tarvolen.Style
Item {
    Component.onCompleted: Theme.colors = { primary: "#ff0000", onPrimary: "#00ff00", surface: "#101010",
                                            outlineVariant: "#0000ff", onSurface: "#eeeeee",
                                            surfaceContainerHigh: "#202020" }
    Button { objectName: "filled"; highlighted: true; text: "Go" }
    Button { objectName: "text"; flat: true; text: "Go" }
    Button { objectName: "outlined"; text: "Go" }
    ToolButton { objectName: "icon" }
    Frame { objectName: "card" }
    TextField { objectName: "field" }
    Switch { objectName: "switch" }
    Slider { objectName: "slider" }
}
)";

class StyleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.addImportPath(QStringLiteral("qrc:/qt/qml"));
    component_ = std::make_unique<QQmlComponent>(&engine_);
    component_->setData(kControls, QUrl(QStringLiteral("qrc:/style_test.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component_->create()));
    ASSERT_TRUE(root_) << component_->errorString().toStdString();
  }
  QQuickItem* control(const char* name) { return root_->findChild<QQuickItem*>(QString::fromLatin1(name)); }
  QQuickItem* part(const char* name, const char* which) {
    QQuickItem* c = control(name);
    return c ? c->property(which).value<QQuickItem*>() : nullptr;
  }
  // The file an item was declared in.
  static QString source(QObject* o) { return o && qmlContext(o) ? qmlContext(o)->baseUrl().toString() : QString(); }
  static QVariant read(QObject* o, const char* p) { return QQmlProperty(o, QString::fromLatin1(p)).read(); }

  QQmlEngine engine_;
  std::unique_ptr<QQmlComponent> component_;
  std::unique_ptr<QQuickItem> root_;
};

TEST_F(StyleTest, TheThemeTableControlsAreOursAndFollowTheScheme) {
  struct Case {
    const char* control;
    QString file;
    double radius;
    QColor color;
    int borderWidth;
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
    EXPECT_EQ(color.rgba(), c.color.rgba()) << c.control << " " << color.name(QColor::HexArgb).toStdString();
    EXPECT_EQ(read(bg, "border.width").toInt(), c.borderWidth) << c.control;
    EXPECT_GE(control(c.control)->implicitWidth(), c.minWidth) << c.control;
    EXPECT_GE(control(c.control)->implicitHeight(), c.minHeight) << c.control;
  }
  // The filled button's label is on-primary; the field's outline is the outline-variant colour.
  EXPECT_EQ(control("filled")->property("ink").value<QColor>(), QColor("#00ff00"));
  EXPECT_EQ(control("text")->property("ink").value<QColor>(), QColor("#ff0000"));
  EXPECT_EQ(control("outlined")->property("ink").value<QColor>(), QColor("#eeeeee"));
  EXPECT_EQ(read(part("field", "background"), "border.color").value<QColor>(), QColor("#0000ff"));
  EXPECT_EQ(control("filled")->property("leftPadding").toDouble(), 18);
  EXPECT_EQ(control("text")->property("topPadding").toDouble(), 10);
}

TEST_F(StyleTest, OtherControlsFallBackToMaterial) {
  for (const char* name : {"switch", "slider"}) {
    QQuickItem* indicator = part(name, name == std::string("switch") ? "indicator" : "handle");
    ASSERT_TRUE(indicator) << name;
    EXPECT_TRUE(source(indicator).contains("QtQuick/Controls/Material/")) << name << " " << source(indicator).toStdString();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
