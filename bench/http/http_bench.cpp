// GET requests to a loopback nginx over TLS: a warm HTTP/1.1 pool, a warm HTTP/2 connection with one request at a
// time and with 16 at once, and a fresh transport per request (what each kernel download costs: dial and handshake
// included). Each iteration runs a batch inside one coroutine, so the hand-over to the io threads is paid once.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/component/http/transport.h"
#include "tests/support/peer_process.h"
#include "tests/support/test_certs.h"

namespace korvel::http {
namespace {

namespace asio = boost::asio;
constexpr int kBatch = 32;

// Starts the coroutine on a strand of the runtime and blocks until it has ended; an exception from
// inside is rethrown here. One call therefore costs one hand-over between threads, whatever the
// batch size.
template <class T>
T sync(Task<T> t) {
  return asio::co_spawn(runtime::Strand(), std::move(t), asio::use_future).get();
}

// One nginx process with its certificate and configuration in a temporary folder. The process is
// stopped before the folder goes, since it keeps its log and pid file there.
struct nginx {
  // The process id in the name keeps two benchmarks running at the same time out of each other's
  // folder.
  std::string dir = std::filesystem::temp_directory_path() / ("http-bench-" + std::to_string(::getpid()));
  testsupport::TestCert leaf = testsupport::MakeCert("localhost", nullptr, false, -1, 10, "IP:127.0.0.1");
  int port = testsupport::lowFreePort();
  testsupport::PeerProcess proc;
  nginx() {
    std::filesystem::create_directories(dir);
    testsupport::WriteFile(dir + "/leaf.pem", leaf.CertPEM());
    testsupport::WriteFile(dir + "/leaf.key", leaf.KeyPEM());
    // Without daemon and master process nginx stays the one process that proc started, so Stop
    // reaches it. Every path lies in the folder, so no system directory has to be writable. The
    // high keepalive_requests keeps nginx from closing a warm connection in mid-run, which would
    // add handshakes to the warm figures.
    testsupport::WriteFile(dir + "/nginx.conf",
                           "daemon off;\nmaster_process off;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
                               "/error.log;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n"
                               "  keepalive_requests 1000000;\n  client_body_temp_path " + dir + "/body;\n"
                               "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fcgi;\n"
                               "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n"
                               "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2;\n"
                               "    ssl_certificate " + dir + "/leaf.pem;\n    ssl_certificate_key " + dir +
                               "/leaf.key;\n    location / { return 200 \"ok\"; }\n  }\n}\n");
    // The error log is named on the command line too, so messages from before the configuration is
    // read also land in the folder.
    proc.Start({"nginx", "-e", dir + "/error.log", "-p", dir, "-c", dir + "/nginx.conf"});
    if (!testsupport::WaitListening("127.0.0.1", port)) throw std::runtime_error("nginx did not start");
  }
  ~nginx() {
    proc.Stop();
    std::filesystem::remove_all(dir);
  }
  // Each call returns a transport with no connections yet. The certificate is made on the spot, so
  // the client recognises it by its fingerprint; h2 chooses whether HTTP/2 is attempted.
  std::shared_ptr<Transport> transport(bool h2) const {
    ca::Option o;
    o.Fingerprint = ca::CalculateFingerprint(leaf.DER());
    TransportOptions to;
    to.TLSConfig = *ca::GetTLSConfig(o);
    to.ForceAttemptHTTP2 = h2;
    to.MaxIdleConnsPerHost = 32;
    return std::make_shared<Transport>(std::move(to));
  }
  Request request() const {
    Request r;
    r.Url = *URL::Parse("https://127.0.0.1:" + std::to_string(port) + "/");
    return r;
  }
};

// Started by the first benchmark that needs it; the static's destructor stops nginx at exit.
nginx& server() {
  static nginx n;
  return n;
}

Task<bool> get(std::shared_ptr<Transport> t, Request req) {
  auto r = co_await t->RoundTrip(Context::Background(), std::move(req));
  if (!r) co_return false;
  // Reading the body to its end leaves an HTTP/1.1 connection free for the next request. A failed
  // round trip, a failed read or any body other than "ok" counts as a failure.
  auto b = co_await r->Body->ReadAll();
  r->Body->Close();
  co_return b.has_value() && *b == "ok";
}

// Each request is finished before the next starts, so one connection is enough for the batch.
// Returns how many succeeded.
Task<int> sequential(std::shared_ptr<Transport> t, Request req, int n) {
  int ok = 0;
  for (int i = 0; i < n; ++i) ok += co_await get(t, req);
  co_return ok;
}

Task<int> parallel16(std::shared_ptr<Transport> t, Request req) {
  // sync() runs it on a strand of its own, so the sixteen operands never run at once.
  using namespace boost::asio::experimental::awaitable_operators;
  int ok = 0;
  // The right side of += is evaluated before ok is read, so a request that finishes during the
  // await does not have its count overwritten. The lambda is a named local because its coroutines
  // use its captures until the last one ends.
  auto one = [&]() -> Task<void> { ok += co_await get(t, req); };
  co_await (one() && one() && one() && one() && one() && one() && one() && one() && one() && one() && one() &&
            one() && one() && one() && one() && one());
  co_return ok;
}

void report(benchmark::State& state, int ok, int want) {
  if (ok != want) state.SkipWithError("request failed");
}

void BM_WarmH1(benchmark::State& state) {
  // The transport outlives the loop, so the dial and handshake fall into the first request only
  // and spread over the run.
  auto t = server().transport(false);
  for (auto _ : state) report(state, sync(sequential(t, server().request(), kBatch)), kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_WarmH2(benchmark::State& state) {
  auto t = server().transport(true);
  for (auto _ : state) report(state, sync(sequential(t, server().request(), kBatch)), kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_WarmH2Parallel16(benchmark::State& state) {
  auto t = server().transport(true);
  // One iteration is 16 requests sharing a connection, and the expected count and the items
  // processed have to use that same number.
  for (auto _ : state) report(state, sync(parallel16(t, server().request())), 16);
  state.SetItemsProcessed(state.iterations() * 16);
}

void BM_FreshTransportH1(benchmark::State& state) {
  // The transport is made inside the loop, so no request finds an open connection; building the
  // TLS configuration is timed as well.
  for (auto _ : state) report(state, sync(sequential(server().transport(false), server().request(), 1)), 1);
  state.SetItemsProcessed(state.iterations());
}

// The requests run on the runtime's threads while this one waits, so real time is what counts.
BENCHMARK(BM_WarmH1)->UseRealTime();
BENCHMARK(BM_WarmH2)->UseRealTime();
BENCHMARK(BM_WarmH2Parallel16)->UseRealTime();
BENCHMARK(BM_FreshTransportH1)->UseRealTime();

}  // namespace
}  // namespace korvel::http

BENCHMARK_MAIN();
