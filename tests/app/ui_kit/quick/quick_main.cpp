// The kit's views under Qt Quick Test: the module linked in, the Material style, and a clipboard the tests fill.
#include <QClipboard>
#include <QGuiApplication>
#include <QQmlContext>
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)

class TestClipboard : public QObject {
  Q_OBJECT
 public:
  Q_INVOKABLE void setText(const QString& t) { QGuiApplication::clipboard()->setText(t); }
  Q_INVOKABLE QString text() const { return QGuiApplication::clipboard()->text(); }
};

class Setup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("testClipboard"), &clipboard_);
  }

 private:
  TestClipboard clipboard_;
};

QUICK_TEST_MAIN_WITH_SETUP(app_ui_kit_quick_test, Setup)

#include "quick_main.moc"
