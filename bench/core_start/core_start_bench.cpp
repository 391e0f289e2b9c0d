// A plain start of a stand-in core, from the start call to the connected pipe, and its stop.
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include "app/core_link/core_controller.h"
#include "app/core_link/core_event_handler.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "platform/ipc/local_pipe_server.h"

namespace {

using namespace tarvolen;

// Turns this thread's event loop until the task has finished. Simply blocking would keep the
// loop's events from being handled, and a task that waits on them would not end.
template <class T>
void runUntilReady(QCoro::Task<T>& task) {
  while (!task.isReady()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void BM_PlainStartToConnected(benchmark::State& state) {
  QTemporaryDir runtime;
  // Set before the server and controller are built, so that a later look-up of the variable finds
  // the temporary directory.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  state::AppLogger::instance().setConsole([](const QString&) {});
  state::QtClock clock;
  ipc::LocalPipeServer server;
  corelink::CoreEventHandler events;
  corelink::CoreController controller(server, events, clock, QStringLiteral("\\\\.\\pipe\\tarvolenCore_bench"));
  while (!controller.endpointStart()->isCompleted()) QCoreApplication::processEvents();
  corelink::CoreLaunchSetup setup;
  setup.corePath = QStringLiteral(FAKE_CORE_PATH);
  controller.setLaunchSetup(setup);
  // Only the start is timed. The stop runs with the clock paused, and it has to finish before the
  // next pass so that each start begins after a completed stop.
  for (auto _ : state) {
    auto start = controller.startCoreGuarded(false);
    runUntilReady(start);
    state.PauseTiming();
    auto stop = controller.stopCore();
    runUntilReady(stop);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PlainStartToConnected)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

// The application object must exist before the benchmarks, because they turn its event loop.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
