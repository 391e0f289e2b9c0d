// One QGuiApplication for the shell's tests (offscreen, software rendering), with the application's style.
#pragma once

#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSGRendererInterface>

namespace tarvolen::shell {

inline QGuiApplication& testApp() {
  static int argc = 1;
  static char name[] = "app_shell_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QQuickStyle::setStyle(QStringLiteral("Tarvolen.Style"));
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

}  // namespace tarvolen::shell
