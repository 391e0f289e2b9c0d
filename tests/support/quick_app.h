// The GUI application a Qt Quick test binary makes once, and the warnings Qt and QML print while a test runs.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QImage>
#ifdef QT_WIDGETS_LIB
#include <QApplication>
#endif
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace tarvolen::testing {

// The application of the binary `name`, drawing in software so that no GPU is needed. A binary that links the
// widgets gets a QApplication: QtTest's mouse and key events then take qApp for one.
inline void quickApp(const char* name) {
#ifdef QT_WIDGETS_LIB
  using App = QApplication;
#else
  using App = QGuiApplication;
#endif
  static App* app = [name] {
    static int argc = 1;
    static std::string program = name;
    static char* argv[] = {program.data(), nullptr};
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new App(argc, argv);
  }();
  (void)app;
}

// The application of an X-server test binary `name`, drawing through OpenGL as the desktop does (Mesa on Xvfb).
inline QGuiApplication& openGlApp(const char* name) {
  static QGuiApplication* app = [name] {
    static int argc = 1;
    static std::string program = name;
    static char* argv[] = {program.data(), nullptr};
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// The first visible item below `from` (itself included) whose objectName is `name`.
inline QQuickItem* findVisibleItem(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name && from->isVisible()) return from;
  for (QQuickItem* c : from->childItems()) {
    if (QQuickItem* f = findVisibleItem(c, name)) return f;
  }
  return nullptr;
}

// The window `qml` makes in `engine`, which then imports the application's modules; null, with `error` told, when
// it makes none.
inline QQuickWindow* createWindow(QQmlEngine& engine, const QByteArray& qml, std::string& error) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(qml, QUrl());
  auto* window = qobject_cast<QQuickWindow*>(component.create());
  if (!window) error = component.errorString().toStdString();
  return window;
}

// The window's drawing under `item` (its scene rectangle), grabbed now.
inline QImage grabOf(QQuickWindow* window, const QQuickItem* item) {
  const QImage all = window->grabWindow();
  const QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  const double dpr = all.devicePixelRatio();
  return all.copy(QRectF(r.topLeft() * dpr, r.size() * dpr).toRect());
}

// How many colours an image holds: one for a blank area, a few for a flat shape, many for a drawing.
inline int colourCount(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) seen.insert(image.pixel(x, y));
  return int(seen.size());
}

// The warnings collected since the test cleared them; `collect` is the message handler that adds to them.
inline std::vector<std::string>& warnings() {
  static std::vector<std::string> lines;
  return lines;
}
inline void collect(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtWarningMsg || type == QtCriticalMsg) warnings().push_back(text.toStdString());
}

}  // namespace tarvolen::testing
