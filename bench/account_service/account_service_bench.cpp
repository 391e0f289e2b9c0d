// Traffic details: 10,000 records in the page's lazy list (1) against a bare ListView over the same row model with
// a delegate of plain texts (0), drawn in software offscreen. FirstFrame: the window made and its first frame drawn;
// ScrolledFrames: one frame per 600 px step through the list. Notices: fetchAllNotices against a stand-in panel
// that always answers a full page of 10, so 50 requests of 10 notices each.
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <memory>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/QQmlExtensionPlugin>
#include <QCoro/QCoroTask>

#include "app/account/api/panel_api_client.h"
#include "app/account/api/service_endpoints.h"
#include "app/account/screens/traffic/traffic_details_state.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "tests/support/fake_panel.h"

// Renders a long record list through two QML windows and fetches paged notices through the panel
// client. Both windows get the same C++ row model as a context property, so their difference lies
// in the QML around it. load() turns the QML text into a window, itemNamed() finds the list in it,
// and grabWindow() draws a frame synchronously. The notice run needs no window: it starts a
// coroutine and turns the event loop until that sets its flag. The imports link the static QML
// modules into the program.
Q_IMPORT_QML_PLUGIN(Tarvolen_StatePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_ControlsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_ViewsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_DashboardPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Account_SupportPlugin)

namespace {

namespace ac = tarvolen::account;

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "account_service_bench";
  static char* argv[] = {name, nullptr};
  // The platform is read when QGuiApplication is constructed and the graphics API must be chosen
  // before the first window is, so both are set first. The object is never deleted, which keeps it
  // out of the destruction order of statics at exit.
  static QGuiApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

std::vector<ac::TrafficLogEntry> month(int n) {
  std::vector<ac::TrafficLogEntry> out;
  const QDateTime start(QDate(2026, 5, 1), QTime(0, 0));
  // Record i carries i MiB and 3i MiB, at rate 1.5 when i is a multiple of 3 and 1.0 otherwise. At
  // 260 s apart, 10,000 records run from 1 May to 31 May 02:09. The 64-bit casts matter: i MiB no
  // longer fits an int from i = 2048 on.
  for (int i = 0; i < n; ++i)
    out.push_back(ac::TrafficLogEntry{std::int64_t(i) * 1048576, std::int64_t(i) * 3 * 1048576, i % 3 ? 1.0 : 1.5,
                                      start.addSecs(std::int64_t(i) * 260)});
  return out;
}

// The page over a stand-in of its state: the same records model, a loaded list.
constexpr char kPage[] = R"(
import QtQuick
import QtQuick.Window
import Tarvolen.Account.Support
Window {
    width: 900; height: 800; visible: true
    property Item list: page
    QtObject {
        id: stand
        property string body: "list"
        property string errorText: ""
        property var tiles: [{ key: "upload", icon: "⬆", label: "Billed upload", value: "1 GB" },
                             { key: "download", icon: "⬇", label: "Billed download", value: "3 GB" },
                             { key: "billed", icon: "◔", label: "Billed traffic", value: "4 GB" }]
        property var records: benchRows
        function tileWidth(w) { return w >= 720 ? (w - 24) / 3 : w }
        function refresh() {}
        function retry() {}
    }
    TrafficDetailsPage { id: page; anchors.fill: parent; traffic: stand }
}
)";

// The baseline: the required properties are filled from the model roles of the same names, and the
// objectName is the one BM_TrafficScrolledFrames looks up in either window.
constexpr char kPlain[] = R"(
import QtQuick
import QtQuick.Window
Window {
    width: 900; height: 800; visible: true
    property Item list: view
    ListView {
        id: view
        objectName: "trafficRecords"
        anchors.fill: parent
        anchors.margins: 20
        model: benchRows
        delegate: Column {
            required property string title
            required property string estimate
            required property string billed
            required property string total
            required property string rate
            width: ListView.view.width
            Text { text: title }
            Text { text: estimate }
            Text { text: billed }
            Text { text: total + "  " + rate }
        }
    }
}
)";

// Depth-first search through the visual children, returning the first match, or null when there is
// none or the start is null.
QQuickItem* itemNamed(QQuickItem* from, const QString& name) {
  if (!from) return nullptr;
  if (from->objectName() == name) return from;
  for (auto* child : from->childItems())
    if (auto* found = itemNamed(child, name)) return found;
  return nullptr;
}

// The caller owns the window and must destroy it before the engine. A QML error, or a root that is
// not a window, ends the program with the component's message.
std::unique_ptr<QQuickWindow> load(QQmlEngine& engine, const char* qml) {
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(qml, QUrl());
  std::unique_ptr<QQuickWindow> w(qobject_cast<QQuickWindow*>(component.create()));
  if (!w) qFatal("%s", qPrintable(component.errorString()));
  return w;
}

void BM_TrafficFirstFrame(benchmark::State& s) {
  app();
  ac::TrafficRecordsModel rows;
  rows.setRecords(month(10000));
  for (auto _ : s) {
    QQmlEngine engine;
    // Must be set before load(), since the QML in both variants binds to this name. The model is
    // declared before the engine and so outlives it.
    engine.rootContext()->setContextProperty(QStringLiteral("benchRows"), &rows);
    auto w = load(engine, s.range(0) ? kPage : kPlain);
    benchmark::DoNotOptimize(w->grabWindow());
    // Tearing down the window is kept out of the first-frame time.
    s.PauseTiming();
    w.reset();
    s.ResumeTiming();
  }
}
BENCHMARK(BM_TrafficFirstFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrafficScrolledFrames(benchmark::State& s) {
  app();
  ac::TrafficRecordsModel rows;
  rows.setRecords(month(10000));
  QQmlEngine engine;
  engine.rootContext()->setContextProperty(QStringLiteral("benchRows"), &rows);
  auto w = load(engine, s.range(0) ? kPage : kPlain);
  QQuickItem* list = itemNamed(w->contentItem(), QStringLiteral("trafficRecords"));
  if (!list) qFatal("no list");
  // Draws the first frame untimed, so that the cost of creating the initial rows does not land in
  // the scrolling figures.
  w->grabWindow();
  double y = 0;
  std::int64_t frames = 0;
  for (auto _ : s) {
    y += 600;
    // Read anew at each step, because a ListView estimates contentHeight from the rows it has
    // created and corrects it while scrolling. With a content height of 2000 and a list height of
    // 760 the end is 1240: y goes 600, 1200, and then 1800 wraps to 0.
    const double end = list->property("contentHeight").toDouble() - list->height();
    if (y > end) y = 0;
    list->setProperty("contentY", y);
    benchmark::DoNotOptimize(w->grabWindow());
    ++frames;
  }
  s.counters["rows"] = rows.rowCount();
  s.counters["frames"] = double(frames);
}
BENCHMARK(BM_TrafficScrolledFrames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FiftyNoticePages(benchmark::State& s) {
  app();
  tarvolen::testing::FakePanel panel;
  std::string items;
  // The comma goes before each object but the first, giving a valid array of ids 1 to 10.
  for (int i = 0; i < 10; ++i)
    items += std::string(i ? "," : "") + R"({"id":)" + std::to_string(i + 1) +
             R"(,"title":"Maintenance","content":"<p>Nodes in <b>Tokyo</b> restart at 22:00.</p>","popup":1})";
  panel.route("GET", "/api/v1/user/notice/fetch",
              tarvolen::testing::answerWith(200, R"({"data":[)" + items + R"(],"total":1000000})"));
  ac::ServiceConfig config;
  config.apiBaseUrl = panel.base();
  config.apiHosts = {panel.base()};
  tarvolen::state::QtClock clock;
  tarvolen::state::AppLogger logger(&clock);
  logger.setConsole([](const QString&) {});
  QNetworkAccessManager http;
  auto client = std::make_shared<ac::PanelApiClient>(config, http, clock, logger);
  client->setAuthValue("Bearer bench");
  std::size_t notices = 0;
  for (auto _ : s) {
    bool done = false;
    // The client is passed by value so the coroutine frame shares ownership of it; the flag and
    // the count are references to locals that outlive the wait.
    auto run = [](std::shared_ptr<ac::PanelApiClient> c, bool& flag, std::size_t& n) -> QCoro::Task<void> {
      const auto all = co_await ac::fetchAllNotices(c);
      n = all.size();
      flag = true;
    };
    auto task = run(client, done, notices);
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  s.counters["notices"] = double(notices);
  // The panel counts over the whole run, so dividing by the iterations gives the requests of one
  // fetch.
  s.counters["requests"] = double(panel.count("GET", "/api/v1/user/notice/fetch")) / double(s.iterations());
}
BENCHMARK(BM_FiftyNoticePages)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
