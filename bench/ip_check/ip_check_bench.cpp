// Public-IP checks against seven lookup services on loopback: the time of one check (the first answer wins, the
// other six requests are cancelled) and the descriptors still open once 1,000 checks have run.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <qcoro/qcorotask.h>

#include "app/state/http/ip_check.h"
#include "app/state/http/ip_lookup.h"
#include "app/state/http/timed_http_client.h"
#include "app/state/logger/app_logger.h"
#include "app/state/providers/other_state.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/http/lookup_server.h"

namespace {

namespace st = tarvolen::state;

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void BM_CheckIpOnLoopback(benchmark::State& state) {
  int argc = 1;
  char name[] = "ip_check_bench";
  char* argv[] = {name, nullptr};
  static QCoreApplication app(argc, argv);
  st::VirtualClock clock;
  st::AppLogger logger(&clock);
  logger.setConsole([](const QString&) {});
  st::TimedHttpClient http;
  std::vector<std::unique_ptr<st::testing::LookupServer>> servers;
  std::vector<st::IpLookupService> services;
  for (int i = 0; i < 7; ++i) {
    servers.push_back(std::make_unique<st::testing::LookupServer>(200, R"({"ip":"192.0.2.1","cc":"de"})"));
    services.push_back(st::keyedIpLookup(servers.back()->url(), "ip", "cc"));
  }
  // The client's connection pool is warm before counting.
  (void)QCoro::waitFor(st::checkIpRace(http, services, std::make_shared<st::CancelToken>(), logger));
  const std::size_t before = openDescriptors();
  std::int64_t found = 0;
  for (auto _ : state) {
    auto result = QCoro::waitFor(st::checkIpRace(http, services, std::make_shared<st::CancelToken>(), logger));
    found += result.info.has_value();
  }
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  state.counters["found"] = static_cast<double>(found);
  state.counters["fd_before"] = static_cast<double>(before);
  state.counters["fd_after"] = static_cast<double>(openDescriptors());
}
BENCHMARK(BM_CheckIpOnLoopback)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
