// A live list kept at its end: ScrollToEndView over a 1,000-entry bounded list model that takes appends, against
// the same appends to the bare model. Per append: the model change (and, with the view, the layout and the scroll
// it triggers, one frame each). At 500 appends per second: the frames the window draws per second.
// Run with QT_QPA_PLATFORM=offscreen.
#include <benchmark/benchmark.h>

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)

namespace {

// Drops its oldest row once full.
class BoundedModel : public QAbstractListModel {
 public:
  explicit BoundedModel(int capacity) : capacity_(capacity) {}
  int rowCount(const QModelIndex& = {}) const override { return static_cast<int>(rows_.size()); }
  QVariant data(const QModelIndex& i, int role) const override {
    if (role != Qt::DisplayRole || i.row() < 0 || i.row() >= rowCount()) return {};
    return rows_[static_cast<std::size_t>(i.row())];
  }
  QHash<int, QByteArray> roleNames() const override { return {{Qt::DisplayRole, "display"}}; }
  void append(QString line) {
    if (rowCount() >= capacity_) {
      beginRemoveRows({}, 0, 0);
      rows_.erase(rows_.begin());
      endRemoveRows();
    }
    beginInsertRows({}, rowCount(), rowCount());
    rows_.push_back(std::move(line));
    endInsertRows();
  }

 private:
  int capacity_;
  std::vector<QString> rows_;
};

QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "ui_kit_scroll_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* a = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return new QGuiApplication(argc, argv);
  }();
  return *a;
}

// The list alone (the same delegate, no wrapper): the comparison for the frame rate.
constexpr char kPlainView[] = R"(
import QtQuick
Window {
    width: 600; height: 800; visible: true
    ListView {
        anchors.fill: parent
        model: benchModel
        delegate: Text { width: ListView.view.width; height: 24; text: display }
    }
}
)";

constexpr char kView[] = R"(
import QtQuick
import Tarvolen.UiKit
Window {
    width: 600; height: 800; visible: true
    ScrollToEndView {
        anchors.fill: parent
        autoScrollToEnd: true
        ListView {
            anchors.fill: parent
            model: benchModel
            delegate: Text { width: ListView.view.width; height: 24; text: display }
        }
    }
}
)";

struct ViewFixture {
  BoundedModel model{1000};
  QQmlEngine engine;
  std::unique_ptr<QObject> window;
  explicit ViewFixture(bool scrollToEnd = true) {
    app();
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.rootContext()->setContextProperty(QStringLiteral("benchModel"), &model);
    for (int i = 0; i < 1000; ++i) model.append(QStringLiteral("entry %1").arg(i));
    QQmlComponent component(&engine);
    component.setData(scrollToEnd ? kView : kPlainView, QUrl());
    window.reset(component.create());
    if (!window) qFatal("%s", qPrintable(component.errorString()));
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
};

void BM_BareModelAppend(benchmark::State& state) {
  app();
  BoundedModel model(1000);
  for (int i = 0; i < 1000; ++i) model.append(QStringLiteral("entry %1").arg(i));
  int n = 0;
  for (auto _ : state) {
    model.append(QStringLiteral("entry %1").arg(n++));
    QCoreApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareModelAppend);

void BM_ScrollToEndViewAppend(benchmark::State& state) {
  ViewFixture f;
  auto* window = qobject_cast<QQuickWindow*>(f.window.get());
  int n = 0;
  for (auto _ : state) {
    f.model.append(QStringLiteral("entry %1").arg(n++));
    // The deferred scroll and the frame it draws.
    QCoreApplication::processEvents();
    window->update();
    QCoreApplication::processEvents();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScrollToEndViewAppend);

// 500 appends per second for 2 s: the frames drawn per second, the list kept at its end (1) or the list alone (0).
void BM_FramesAt500AppendsPerSecond(benchmark::State& state) {
  const bool withView = state.range(0) == 1;
  ViewFixture f(withView);
  auto* window = qobject_cast<QQuickWindow*>(f.window.get());
  for (auto _ : state) {
    int frames = 0;
    auto c = QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    QTimer appender;
    int n = 0;
    QObject::connect(&appender, &QTimer::timeout, [&] { f.model.append(QStringLiteral("live %1").arg(n++)); });
    appender.start(2);
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    appender.stop();
    QObject::disconnect(c);
    state.counters["fps"] = frames / (t.elapsed() / 1000.0);
    state.counters["appends_per_s"] = n / (t.elapsed() / 1000.0);
  }
}
BENCHMARK(BM_FramesAt500AppendsPerSecond)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
