// A 20 MiB subscription (the largest either route accepts) from nginx on loopback: by the application's own HTTP
// client, by the real core over its pipe (Base64 in a JSON reply), and by curl for comparison. Counters give the
// peak resident memory of the process that held the body: this one for the app's route, the core (and this one,
// which decodes the reply) for the core's route, curl's for curl.
#include <sys/resource.h>
#include <sys/wait.h>

#include <fstream>

#include <benchmark/benchmark.h>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "app/core_link/core_client.h"
#include "app/core_link/core_event_handler.h"
#include "app/core_link/core_notices.h"
#include "app/profiles/subscription/subscription_fetch.h"
#include "app/state/logger/app_logger.h"
#include "app/state/utils/clock.h"
#include "platform/ipc/local_pipe_server.h"
#include "platform/ipc/socket_path.h"
#include "tests/app/profiles/subscription/servers.h"

namespace {

using namespace tarvolen;

// Times the download of one large body by three routes and records peak memory for each. The app
// and core routes both go through SubscriptionService, whose callbacks describe the connection
// state that steers it, and wait() runs the Qt event loop until the fetch ends. The curl route
// forks a process per pass. All three read the same file from the one nginx that server() starts.
class QuietNotices final : public corelink::NoticeSink {
 public:
  void showNotice(const QString&, std::optional<corelink::NoticeAction>) override {}
  void showConfirmDialog(const QString&, const QString&) override {}
};

// Starts nginx on the first call and writes the body at exactly the size limit. main makes that
// call, so the start is outside every timing.
profiles::testing::Nginx& server() {
  static profiles::testing::Nginx nginx("", [](const std::string& www) {
    profiles::testing::writeText(www + "/sub.bin", std::string(profiles::kSubscriptionBodyLimit, 's'));
  });
  return nginx;
}

// Runs a coroutine to its end from ordinary code. The task is taken by reference and must outlive
// the call; its result is moved out, and its exception is thrown again here.
template <class T>
T wait(QCoro::Task<T>& task) {
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  // The lambda captures nothing: a capture would live in the temporary closure, which is gone once
  // the coroutine first suspends. The references it takes instead point to locals that last until
  // the loop below ends.
  [](QCoro::Task<T>& t, std::optional<T>& v, std::exception_ptr& e, bool& d) -> QCoro::Task<void> {
    try {
      v = co_await std::move(t);
    } catch (...) {
      e = std::current_exception();
    }
    // Set after success and failure alike, or the loop below would never end.
    d = true;
  }(task, value, error, done);
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  if (error) std::rethrow_exception(error);
  return std::move(*value);
}

// ru_maxrss is in KiB on Linux and is a peak over the life of the process, so it never falls
// between benchmarks.
double selfPeakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// Reads the peak from a line such as "VmHWM: 20480 kB", where stod skips the blanks and stops at
// the unit, giving 20. Returns 0 if the process is gone or the line is absent.
double processPeakMiB(qint64 pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_AppRoute(benchmark::State& state) {
  state::QtClock clock;
  profiles::SubscriptionRoutes routes;
  routes.useProxyForAppRequests = [] { return false; };
  routes.connectionStarted = [] { return false; };
  // With the core reported as not connected, the coreFetch below is just a filler that returns an
  // empty outcome.
  routes.coreConnected = [] { return false; };
  routes.mixedPort = [] { return std::int64_t{0}; };
  routes.coreFetch = [](corelink::SubscriptionRequest) -> QCoro::Task<corelink::ActionOutcome> { co_return {}; };
  profiles::SubscriptionService service(routes, &clock);
  const std::string url = server().url("/sub.bin");
  for (auto _ : state) {
    auto fetch = service.fetchSubscriptionContent(url);
    auto r = wait(fetch);
    if (r.body.size() != profiles::kSubscriptionBodyLimit) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * profiles::kSubscriptionBodyLimit);
  state.counters["peakMiB"] = selfPeakMiB();
}

void BM_CoreRoute(benchmark::State& state) {
  QTemporaryDir runtime;
  // Set before the endpoint starts and before the core is launched, because the core inherits this
  // environment.
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  state::QtClock clock;
  ipc::LocalPipeServer pipe;
  QuietNotices notices;
  corelink::CoreEventHandler events{&notices};
  corelink::CoreController controller(pipe, events, clock, QStringLiteral("\\\\.\\pipe\\tarvolenCore_bench"));
  while (!controller.endpointStart()->isCompleted()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  corelink::CoreClient client(controller, [&] { return runtime.path(); });
  QProcess core;
  core.start(QStringLiteral(REAL_CORE_PATH), {ipc::socketPathForPipe(controller.endpoint()->pipeName())});
  QElapsedTimer t;
  t.start();
  while (!controller.isConnected() && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  // The loop above also ends after 20 seconds, so the connection is tested again.
  if (!controller.isConnected()) {
    state.SkipWithError("the core did not connect");
    return;
  }
  profiles::SubscriptionRoutes routes;
  routes.useProxyForAppRequests = [] { return false; };
  routes.connectionStarted = [] { return false; };
  // Here the service sees the client's live state, and coreFetch goes through the real pipe.
  routes.coreConnected = [&] { return client.isCoreConnected(); };
  routes.mixedPort = [] { return std::int64_t{0}; };
  routes.coreFetch = [&](corelink::SubscriptionRequest r) { return client.fetchSubscription(std::move(r)); };
  profiles::SubscriptionService service(routes, &clock);
  const std::string url = server().url("/sub.bin");
  for (auto _ : state) {
    auto fetch = service.fetchSubscriptionContent(url);
    auto r = wait(fetch);
    if (r.body.size() != profiles::kSubscriptionBodyLimit) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(state.iterations() * profiles::kSubscriptionBodyLimit);
  // Read before the kill, since the /proc entry disappears with the process.
  state.counters["corePeakMiB"] = processPeakMiB(core.processId());
  state.counters["appPeakMiB"] = selfPeakMiB();
  core.kill();
  core.waitForFinished(5000);
}

void BM_Curl(benchmark::State& state) {
  const std::string url = server().url("/sub.bin");
  long peakKiB = 0;
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execlp("curl", "curl", "-s", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
      // Reached only if curl could not be started. _exit skips the exit handlers copied from the
      // parent, and 127 is reported below as a failure.
      _exit(127);
    }
    int status = 0;
    rusage u{};
    // Reaps this child and returns its own usage, not a total over all children.
    wait4(pid, &status, 0, &u);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("curl failed");
    peakKiB = std::max(peakKiB, u.ru_maxrss);
  }
  state.SetBytesProcessed(state.iterations() * profiles::kSubscriptionBodyLimit);
  state.counters["peakMiB"] = static_cast<double>(peakKiB) / 1024.0;
}

BENCHMARK(BM_AppRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CoreRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // Drops the application's log lines so they don't mix with the benchmark report.
  state::AppLogger::instance().setConsole([](const QString&) {});
  if (!server().ready) return 1;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
