// A connection through HandleTCPConn -> DIRECT -> a loopback sink, next to a plain copy loop between the same
// kind of sockets; and the heap allocations of one connection from hand-over to close, next to the same
// connection relayed by a plain loop.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/common/base/chan.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

// Counted by the replaced operator new (bench/relay/alloc_count.cpp).
extern std::atomic<uint64_t> allocations;

namespace korvel::tunnel {
namespace {

using net::ConnPtr;

constexpr int64_t kTotal = int64_t(256) << 20;

// Runs the task on the runtime's strand and blocks the calling thread until it ends; an exception
// from the task is rethrown here. Calling it from the strand itself would deadlock, as the strand
// would wait for its own work.
template <class T>
T sync(Task<T> t) {
  return boost::asio::co_spawn(runtime::Strand(), std::move(t), boost::asio::use_future).get();
}

// Reads every accepted connection to its end and reports the byte count of each.
struct sinkServer {
  net::ListenerPtr l = *net::ListenTCP(*HostPort::Parse("127.0.0.1:0"));
  std::shared_ptr<Chan<int64_t>> done = std::make_shared<Chan<int64_t>>(64);
  // loop is static and gets its own copies of the listener and the channel, so tasks still running
  // after the sink is destroyed don't touch it.
  sinkServer() { runtime::Spawn(loop(l, done)); }
  ~sinkServer() { l->Close(); }
  static Task<void> drain(ConnPtr c, std::shared_ptr<Chan<int64_t>> done) {
    std::vector<std::byte> b(65536);
    int64_t got = 0;
    for (;;) {
      auto r = co_await c->Read(b);
      if (!r) break;
      got += static_cast<int64_t>(*r);
    }
    c->Close();
    // Sent only after the read side has ended and the connection is closed.
    done->TrySend(got);
  }
  static Task<void> loop(net::ListenerPtr l, std::shared_ptr<Chan<int64_t>> done) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      runtime::Spawn(drain(*c, done));
    }
  }
  // Blocks until a connection has been drained. The counts don't say which connection they belong
  // to, so take one before starting the next.
  int64_t next() { return *sync(done->Recv()); }
};

// The last piece is cut to what is left: a total of 1 makes a single one-byte write.
Task<void> source(ConnPtr c, int64_t total) {
  std::vector<std::byte> b(65536, std::byte{0x42});
  for (int64_t sent = 0; sent < total; sent += static_cast<int64_t>(b.size())) {
    auto n = std::min<int64_t>(total - sent, static_cast<int64_t>(b.size()));
    if (!co_await c->Write(std::span<const std::byte>(b.data(), static_cast<size_t>(n)))) break;
  }
  // The half close is what ends the sink's reads; without it no count would arrive and next()
  // would block.
  c->CloseWrite();
}

// Copies one direction only and passes the end of src on as a half close of dst, which lets the
// sink finish.
Task<void> plainCopy(ConnPtr dst, ConnPtr src) {
  std::vector<std::byte> b(32768);
  for (;;) {
    auto r = co_await src->Read(b);
    if (!r) break;
    if (!co_await dst->Write(std::span<const std::byte>(b.data(), *r))) break;
  }
  dst->CloseWrite();
  src->Close();
}

void setUp() {
  // The static initialiser runs once per process, however many benchmarks call setUp. Silencing
  // the log keeps its cost out of the figures.
  static bool once = [] {
    log::SetLevel(log::LogLevel::Silent);
    UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    OnRunning();
    return true;
  }();
  (void)once;
}

MetadataPtr metaTo(uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  // The destination is a literal address, so there is no host name to resolve. The source fields
  // are fixed values, not the client's real address.
  m->DstIP = IP::V4(127, 0, 0, 1);
  m->DstPort = port;
  m->SrcIP = IP::V4(127, 0, 0, 1);
  m->SrcPort = 1;
  return m;
}

// One connection through the tunnel carrying `total` bytes; returns what the sink received.
int64_t throughTunnel(sinkServer& sink, int64_t total) {
  auto [client, server] = *sync(net::LoopbackPair());
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  runtime::Spawn([](ConnPtr s, MetadataPtr m, std::shared_ptr<std::promise<void>> p) -> Task<void> {
    co_await Tunnel()->HandleTCPConn(std::move(s), std::move(m));
    p->set_value();
  }(server, metaTo(sink.l->Addr().Port()), done));
  sync(source(client, total));
  int64_t got = sink.next();
  // Waits for HandleTCPConn to return, so its clean-up falls within the measured span. The client
  // is closed only afterwards, so the handler has to finish on the client's half close and the
  // sink's close alone.
  f.wait();
  client->Close();
  return got;
}

int64_t throughPlainLoop(sinkServer& sink, int64_t total) {
  auto [client, server] = *sync(net::LoopbackPair());
  // Dialled within the measured span, since the tunnel's own connection to the sink is part of its
  // span too.
  auto out = *sync(net::DialTCP(sink.l->Addr()));
  runtime::Spawn(plainCopy(out, server));
  sync(source(client, total));
  int64_t got = sink.next();
  client->Close();
  return got;
}

void BM_HandleTCPConnDirect(benchmark::State& state) {
  setUp();
  sinkServer sink;
  for (auto _ : state) {
    if (throughTunnel(sink, kTotal) != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_PlainCopyLoop(benchmark::State& state) {
  setUp();
  sinkServer sink;
  for (auto _ : state) {
    if (throughPlainLoop(sink, kTotal) != kTotal) state.SkipWithError("short relay");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// Heap allocations of the whole process per one-byte connection (both ends and the sink included).
void BM_AllocationsPerConnection(benchmark::State& state) {
  setUp();
  sinkServer sink;
  bool tunnel = state.range(0) == 1;
  uint64_t total = 0;
  for (auto _ : state) {
    // The counter covers the whole process, so the difference also takes in what the runtime's
    // threads allocate meanwhile.
    uint64_t before = allocations.load();
    if (tunnel) {
      throughTunnel(sink, 1);
    } else {
      throughPlainLoop(sink, 1);
    }
    total += allocations.load() - before;
  }
  state.counters["allocs/conn"] = static_cast<double>(total) / static_cast<double>(state.iterations());
  state.SetLabel(tunnel ? "HandleTCPConn -> DIRECT" : "plain loop");
}

// Real time, because the benchmark thread mostly blocks in sync() while the runtime does the
// copying. Four iterations move 1 GiB.
BENCHMARK(BM_HandleTCPConnDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_PlainCopyLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
// Argument 1 selects the tunnel and 0 the plain loop. Averaging over 200 connections thins out
// one-off allocations made by the first ones.
BENCHMARK(BM_AllocationsPerConnection)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

}  // namespace
}  // namespace korvel::tunnel
BENCHMARK_MAIN();
