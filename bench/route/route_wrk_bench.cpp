// Requests per second that wrk gets from the controller's router (GET /version; GET /connections with 1000
// tracked connections) and from nginx serving a small file on the same machine: 2 threads, 32 connections,
// 5 seconds each. The figure is the counter "req_per_s".
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/constant/metadata.h"
#include "korvel/hub/route/common.h"
#include "korvel/hub/route/route.h"
#include "korvel/tunnel/statistic/manager.h"
#include "tests/support/nginx.h"
#include "tests/support/peer_process.h"
#include "tests/support/ports.h"

namespace {
using namespace korvel;

// A tracked connection that carries nothing: what the snapshot lists.
class idleTracker final : public statistic::Tracker {
 public:
  explicit idleTracker(int i) : info_(std::make_shared<statistic::TrackerInfo>()) {
    // Every tracker gets its own UUID, and ID() is its text form, so the 1000 entries stay
    // distinct.
    info_->UUID = utils::NewUUIDV4();
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "host" + std::to_string(i) + ".example";
    m->DstPort = 443;
    info_->Metadata = m;
    info_->Start = std::chrono::system_clock::now();
    info_->Chain = {"DIRECT"};
    info_->Rule = "Match";
  }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  constant::Chain Chains() const override { return info_->Chain; }
  // There is no socket behind the tracker, so closing has nothing to do and reports success.
  Error Close() override { return {}; }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  constant::Chain ProviderChains() const override { return {}; }

 private:
  statistic::TrackerInfoPtr info_;
};

// The running router and its 1000 trackers. The constructor returns after the last Join, so
// whoever obtains the object through ctl() finds the full list.
struct controller {
  net::ListenerPtr l;
  int port = 0;
  controller() {
    hub::route::RouterOptions o;
    // Must equal the token in the "Authorization: Bearer bench" header that the wrk runs send.
    o.Secret = "bench";
    auto r = inbound::Listen("tcp", "127.0.0.1:0");
    l = *r;
    port = l->Addr().Port();
    // The listener and handler are parameters, not captures: a coroutine copies its parameters
    // into its frame, while captures would die with this temporary lambda at the end of the
    // statement.
    runtime::Spawn([](net::ListenerPtr l, http::Handler h) -> net::Task<void> {
      for (;;) {
        auto c = co_await l->Accept();
        if (!c) co_return;
        // Each connection is served in its own coroutine, so accepting goes on while the 32
        // connections of wrk stay open.
        runtime::Spawn(http::ServeConn(*c, h));
      }
    }(l, hub::route::NewRouter(o)));
    for (int i = 0; i < 1000; ++i) statistic::DefaultManager().Join(std::make_shared<idleTracker>(i));
  }
};

// Built on first use and then shared, so the trackers join the default manager once however many
// benchmarks run.
controller& ctl() {
  static controller c;
  return c;
}

// Returns the number on wrk's "Requests/sec:" line, or 0 when wrk could not be started or printed
// no such line. The header is put in single quotes because it contains spaces and the command goes
// through the shell.
double wrk(const std::string& url, const std::string& header) {
  std::string cmd = std::string(WRK) + " -t2 -c32 -d5s " + (header.empty() ? "" : "-H '" + header + "' ") + url;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double rps = 0;
  while (std::fgets(line, sizeof line, p))
    if (std::sscanf(line, "Requests/sec: %lf", &rps) == 1) break;
  // Reads the rest of the output, so that wrk can finish writing before pclose waits for it to
  // exit.
  while (std::fgets(line, sizeof line, p)) {
  }
  ::pclose(p);
  return rps;
}

void run(benchmark::State& state, const std::string& url, const std::string& header) {
  double rps = 0;
  for (auto _ : state) rps = wrk(url, header);
  state.counters["req_per_s"] = rps;
  // 0 is the failure value of wrk(), so the run is reported as an error and not as a very slow
  // server.
  if (rps == 0) state.SkipWithError("wrk gave no figure");
}

void BM_Version(benchmark::State& state) {
  run(state, "http://127.0.0.1:" + std::to_string(ctl().port) + "/version", "Authorization: Bearer bench");
}
void BM_Connections1000(benchmark::State& state) {
  run(state, "http://127.0.0.1:" + std::to_string(ctl().port) + "/connections", "Authorization: Bearer bench");
}
void BM_NginxSmallFile(benchmark::State& state) {
  char tmpl[] = "/tmp/route-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  // The file has the same path as the router's endpoint. The temporary stream is closed at the end
  // of the statement, so the content is on disk before nginx starts.
  std::ofstream(dir + "/version") << "{\"kalvo\":true,\"version\":\"1.10.0\"}\n";
  uint16_t port = testsupport::lowFreePort();
  std::ofstream(dir + "/nginx.conf") << testsupport::NginxConf(dir, testsupport::NginxFileServer(port, dir), 256);
  testsupport::PeerProcess nginx({NGINX, "-c", dir + "/nginx.conf", "-p", dir});
  // Without this wait wrk could connect before nginx listens and be refused.
  testsupport::WaitListening("127.0.0.1", port);
  run(state, "http://127.0.0.1:" + std::to_string(port) + "/version", "");
  // nginx is stopped before its directory, with the configuration and the served file, is removed.
  nginx.Stop();
  std::filesystem::remove_all(dir);
}

// The work of one GET /connections without the network: the snapshot and its JSON text.
void BM_SnapshotJSON(benchmark::State& state) {
  // Called for its effect: it fills the manager, which would otherwise have none of the 1000
  // connections to list.
  ctl();
  size_t bytes = 0;
  for (auto _ : state) {
    auto v = boost::json::value(statistic::DefaultManager().Snapshot().MarshalJSON());
    bytes = hub::route::encodeJSON(v).size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The same work without encodeJSON; the difference from BM_SnapshotJSON is the cost of producing
// the text.
void BM_SnapshotOnly(benchmark::State& state) {
  ctl();
  for (auto _ : state) benchmark::DoNotOptimize(statistic::DefaultManager().Snapshot().MarshalJSON());
}

BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SnapshotJSON)->Unit(benchmark::kMillisecond);
// One iteration is already a run of 5 seconds. Left to itself the library would go by this
// thread's processor time, which is tiny while it waits for wrk, and would repeat the run many
// times.
BENCHMARK(BM_Version)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Connections1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NginxSmallFile)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
