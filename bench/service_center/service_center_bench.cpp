// From the push of the service-center page to its first page loaded, on the real web engine against a loopback
// panel: the run's first page (the engine and its profile start) apart from later ones. Needs a display.
#include <benchmark/benchmark.h>

#include <memory>

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/QQmlExtensionPlugin>

#include "app/account/shell/panel_web_environment.h"
#include "app/state/utils/app_paths.h"
#include "platform/webview/webview.h"
#include "tests/support/fake_panel.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ShellPlugin)

namespace {

QGuiApplication& app() {
  static QGuiApplication* a = [] {
    // The home (and the web view's data folder in it) is a temporary one.
    static QTemporaryDir home;
    qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
    ::platform::webview::prepareWebEngine();
    static int argc = 1;
    static char name[] = "service_center_bench";
    static char* argv[] = {name, nullptr};
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

tarvolen::testing::FakePanel& panel() {
  static auto* p = [] {
    auto* f = new tarvolen::testing::FakePanel;
    f->route("GET", "/", tarvolen::testing::answerWith(200, "<html><body><p>panel</p></body></html>", "text/html"));
    return f;
  }();
  return *p;
}

// Milliseconds from the page's creation to its view having loaded the first address; -1 on a time-out.
double pushToLoaded() {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  const QByteArray url = QByteArray::fromStdString(panel().base() + "/");
  QQmlComponent component(&engine);
  component.setData("import QtQuick\nimport QtQuick.Window\nimport Tarvolen.Account.Shell\n"
                    "Window { visible: true; width: 900; height: 700; property Item view: v\n"
                    "ServiceCenterPage { id: v; anchors.fill: parent; url: \"" + url + "\"; baseUrl: \"" + url +
                        "\" } }",
                    QUrl());
  QElapsedTimer timer;
  timer.start();
  std::unique_ptr<QObject> window(component.create());
  if (!window) return -1;
  auto* page = window->property("view").value<QQuickItem*>();
  while (timer.elapsed() < 60000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QObject* web = page ? page->property("webView").value<QObject*>() : nullptr;
    if (web && web->property("loadProgress").toInt() == 100 && !web->property("loading").toBool())
      return static_cast<double>(timer.nsecsElapsed()) / 1e6;
  }
  return -1;
}

void setUp() {
  app();
  static bool once = [] {
    tarvolen::account::setWebEngineStarter(::platform::webview::startWebEngine);
    return true;
  }();
  (void)once;
}

void FirstPageOfRun(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    const double ms = pushToLoaded();
    state.SetIterationTime(ms / 1000.0);
    state.counters["ms"] = ms;
  }
}
BENCHMARK(FirstPageOfRun)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void LaterPage(benchmark::State& state) {
  setUp();
  for (auto _ : state) {
    const double ms = pushToLoaded();
    state.SetIterationTime(ms / 1000.0);
    state.counters["ms"] = ms;
  }
}
BENCHMARK(LaterPage)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
