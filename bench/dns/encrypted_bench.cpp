// Queries per second to one loopback unbound over DNS over TLS (warm pool) and DNS over HTTPS (warm HTTP/2
// client), next to the same queries over UDP through the same client path. Each thread asks one query at a
// time; unbound answers from a static zone, so the figures are the transports' own cost.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/common/base/runtime.h"
#include "korvel/component/ca/ca.h"
#include "korvel/dns/client.h"
#include "tests/korvel/dns/unbound.h"

namespace korvel::dns {
namespace {

namespace asio = boost::asio;

template <class T>
T sync(Task<T> t) {
  return asio::co_spawn(asio::make_strand(runtime::Executor()), std::move(t), asio::use_future).get();
}

test::unboundPeer* peer() {
  static test::unboundPeer* p = [] {
    if (!test::unboundPeer::Installed()) return static_cast<test::unboundPeer*>(nullptr);
    auto* u = new test::unboundPeer();
    ca::AddCertificate(u->RootPEM());
    return u;
  }();
  return p && p->Started() ? p : nullptr;
}

dnsClientPtr client(const std::string& net) {
  auto* u = peer();
  NameServer ns;
  ns.Net = net;
  ns.Addr = net == "tls" ? u->TLSAddr() : net == "https" ? u->HTTPSURL() : u->PlainAddr();
  return transform({ns}, nullptr).front();
}

void run(benchmark::State& state, const std::string& net) {
  if (!peer()) return state.SkipWithError("unbound is not installed");
  static std::mutex mu;
  static std::map<std::string, dnsClientPtr> clients;
  dnsClientPtr c;
  {
    std::lock_guard lk(mu);
    auto& slot = clients[net];
    if (!slot) slot = client(net);
    c = slot;
  }
  auto q = *NewQuery("a.test", TypeA);
  if (!sync(c->ExchangeContext(Context::Background(), q))) return state.SkipWithError("warm-up query failed");
  for (auto _ : state) {
    auto r = sync(c->ExchangeContext(Context::Background(), q));
    if (!r) return state.SkipWithError(r.error().Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UDP(benchmark::State& state) { run(state, "udp"); }
void BM_DoT(benchmark::State& state) { run(state, "tls"); }
void BM_DoH(benchmark::State& state) { run(state, "https"); }
BENCHMARK(BM_UDP)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DoT)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_DoH)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace korvel::dns

BENCHMARK_MAIN();
