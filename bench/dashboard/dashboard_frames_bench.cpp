// The running application's cost while shown on Xvfb: this process's CPU time (every thread, the render thread
// included), the core's CPU time and the frames the window swapped over a window of time, first on the bare root
// frame (a blank page, the core connected and idle), then on the dashboard with its connection started through a
// loopback microsocks node. The application runs in this process as the tarvolen executable wires it, in a
// temporary home with gsettings on a keyfile backend.
// Usage: dashboard_frames_bench [--window=SECONDS, default 60] [Google Benchmark flags]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "app/models/enums.h"
#include "app/shell/router/page_table.h"
#include "app/state/providers/navigation.h"
#include "tests/app/screens/dashboard/running_app.h"
#include "tests/support/x_server.h"

Q_IMPORT_QML_PLUGIN(Tarvolen_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKitPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_StylePlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_UiKit_IconsPlugin)
Q_IMPORT_QML_PLUGIN(Tarvolen_Screens_ProbePlugin)

namespace tarvolen::testing {
namespace {

using namespace std::chrono_literals;

int windowSeconds = 60;

struct World {
  QTemporaryDir root;
  std::unique_ptr<XServer> x;
  std::unique_ptr<RunningApp> app;
  Peer node;
  int mixed = 0;
  std::optional<models::PageLabel> blankLabel;
  std::string error;
};
World* world = nullptr;

double processCpuMs() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}
double coreCpuMs(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!pid || !stat.open(QIODevice::ReadOnly)) return -1;  // no core child found
  const QString text = QString::fromUtf8(stat.readAll());
  const QStringList rest = text.mid(text.lastIndexOf(u')') + 2).split(u' ');
  // utime and stime are fields 14 and 15, the 12th and 13th after the command's name.
  if (rest.size() < 13) return 0;
  return (rest[11].toDouble() + rest[12].toDouble()) * 1000.0 / double(::sysconf(_SC_CLK_TCK));
}

// A label with no page of the application's and none of the home screen's, showing the blank probe page.
std::optional<models::PageLabel> registerBlankPage(state::ProviderContainer& c) {
  const QStringList taken = shell::PageTable::instance().keys();
  const auto home = c.read(state::currentNavigationItemsStateProvider).value;
  for (std::size_t i = 1; i < models::kEnumNames<models::PageLabel>.size(); ++i) {
    const auto key = QString::fromLatin1(models::kEnumNames<models::PageLabel>[i]);
    const bool onHome = std::any_of(home.begin(), home.end(), [i](const models::NavigationItem& n) {
      return static_cast<std::size_t>(n.label) == i;
    });
    if (taken.contains(key) || onHome) continue;
    shell::PageTable::instance().registerPage(key,
                                              QUrl(QStringLiteral("qrc:/qt/qml/Tarvolen/Screens/Probe/ProbePage.qml")));
    return static_cast<models::PageLabel>(i);
  }
  return std::nullopt;
}

bool setUpWorld() {
  world->x = std::make_unique<XServer>(XVFB, nullptr);
  if (!world->x->ok()) return (world->error = "Xvfb did not start"), false;
  useTemporaryHome(world->root.path());
  runningAppObject("dashboard_frames_bench");
  if (!world->node.start(QStringLiteral("microsocks"), {QStringLiteral("-i"), QStringLiteral("127.0.0.1"),
                                                         QStringLiteral("-p"), QString::number(world->node.port)}))
    return (world->error = "microsocks did not start"), false;
  world->mixed = testsupport::lowFreePort();
  const int dns = testsupport::lowFreePort();
  world->app = std::make_unique<RunningApp>();
  if (!world->app->start(120s)) return (world->error = "the application did not come up"), false;
  if (!world->app->useProfile(world->node.port, world->node.port, world->mixed, dns, 10s))
    return (world->error = "the profile was not stored"), false;
  world->app->view().resize(1200, 780);
  world->blankLabel = registerBlankPage(*world->app->container());
  if (!world->blankLabel) return (world->error = "no free page label"), false;
  return true;
}

void showPage(models::PageLabel label) {
  world->app->container()->notifier(state::currentPageLabelProvider)->setState(label);
}

// The window's cost over `windowSeconds`, the event loop left to itself.
void measure(benchmark::State& state) {
  QQuickView& view = world->app->view();
  const qint64 core = childProcessNamed(QStringLiteral("tarvolenCore"));
  long long frames = 0;
  const auto counting = QObject::connect(&view, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
  const double cpu0 = processCpuMs();
  const double core0 = coreCpuMs(core);
  QEventLoop loop;
  QTimer::singleShot(std::chrono::seconds(windowSeconds), &loop, &QEventLoop::quit);
  loop.exec();
  const double cpu = processCpuMs() - cpu0;
  const double coreCpu = core0 < 0 ? -1 : coreCpuMs(core) - core0;
  QObject::disconnect(counting);
  state.SetIterationTime(windowSeconds);
  state.counters["window_s"] = windowSeconds;
  state.counters["app_cpu_ms"] = cpu;
  state.counters["app_cpu_pct"] = cpu / (windowSeconds * 10.0);
  state.counters["core_cpu_ms"] = coreCpu;
  state.counters["frames"] = double(frames);
  state.counters["fps"] = double(frames) / windowSeconds;
}

void BareRootFrame(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  for (auto _ : state) {
    showPage(*world->blankLabel);
    if (!turnUntil([] { return world->app->find(QStringLiteral("probePage"), true) != nullptr; }, 10s))
      return state.SkipWithError("the blank page was not shown");
    turnFor(2s);
    measure(state);
  }
}

void DashboardConnected(benchmark::State& state) {
  if (!world->error.empty()) return state.SkipWithError(world->error.c_str());
  for (auto _ : state) {
    showPage(models::PageLabel::dashboard);
    RunningApp& app = *world->app;
    QQuickItem* button = nullptr;
    QQuickItem* status = nullptr;
    if (!turnUntil([&] {
          button = app.find(QStringLiteral("connectButton"), true);
          status = app.find(QStringLiteral("statusText"), true);
          return button && status && button->isEnabled();
        }, 30s))
      return state.SkipWithError("the card's button was not enabled");
    if (status->property("text").toString() != u"Network connected") {
      const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
      QTest::mouseClick(&app.view(), Qt::LeftButton, {}, centre.toPoint());
    }
    if (!turnUntil([&] { return status->property("text").toString() == u"Network connected"; }, 30s))
      return state.SkipWithError("the connection did not start");
    turnFor(2s);
    measure(state);
  }
}

BENCHMARK(BareRootFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(DashboardConnected)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tarvolen::testing

int main(int argc, char** argv) {
  using namespace tarvolen::testing;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--window=", 9) == 0) {
      windowSeconds = std::max(1, std::atoi(argv[i] + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  World w;
  world = &w;
  setUpWorld();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  world->app.reset();
  world = nullptr;
  return 0;
}
