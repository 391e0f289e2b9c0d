// 1 GiB through Relay over loopback TCP, next to a plain read/write loop between the same sockets, with the
// heap allocations per 32 KiB chunk counted by a replaced operator new.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <new>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/relay.h"
#include "korvel/common/net/socket.h"

// Counted by the replaced operator new (alloc_count.cpp).
extern std::atomic<uint64_t> allocations;

namespace korvel::net {
namespace {

constexpr int64_t kTotal = int64_t(1) << 30;
// The unit of the allocs_per_chunk counter and the buffer size of the plain loop; 1 GiB is 32768
// such chunks.
constexpr int64_t kChunk = 32768;

// Blocks the calling thread until the task ends, so it must be called from outside the executor's
// threads, which have to run the task.
template <class T>
T sync(Task<T> t) {
  return boost::asio::co_spawn(runtime::Executor(), std::move(t), boost::asio::use_future).get();
}

// kTotal is a multiple of the 64 KiB buffer, so 16384 writes send exactly 1 GiB. Closing the write
// side then lets the reader behind it see the end of the stream.
Task<void> source(ConnPtr c) {
  std::vector<std::byte> b(65536, std::byte{0x42});
  for (int64_t sent = 0; sent < kTotal; sent += static_cast<int64_t>(b.size())) {
    if (!co_await c->Write(b)) break;
  }
  c->CloseWrite();
}

Task<int64_t> sink(ConnPtr c) {
  std::vector<std::byte> b(65536);
  int64_t got = 0;
  for (;;) {
    auto r = co_await c->Read(b);
    // End of stream and a read error both end the loop, and the count so far is returned either
    // way.
    if (!r) break;
    got += static_cast<int64_t>(*r);
  }
  c->Close();
  co_return got;
}

Task<void> plainLoop(ConnPtr dst, ConnPtr src) {
  std::vector<std::byte> b(kChunk);
  for (;;) {
    auto r = co_await src->Read(b);
    if (!r) break;
    if (!co_await dst->Write(std::span(b.data(), *r))) break;
  }
  // Passes the end of the stream on to the next hop; without it sink would go on waiting for data.
  closeWrite(dst);
}

Task<void> relayed(ConnPtr inbound, ConnPtr outbound) { co_await Relay(inbound, outbound); }
Task<void> plain(ConnPtr inbound, ConnPtr outbound) {
  co_await plainLoop(outbound, inbound);
  inbound->Close();
  outbound->Close();
}

template <Task<void> (*Mover)(ConnPtr, ConnPtr)>
void BM_Move(benchmark::State& state) {
  uint64_t allocs = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    // Two socket pairs form one path: client to inbound, through the mover, then outbound to
    // server.
    auto [client, inbound] = sync(LoopbackPair()).value();
    auto [outbound, server] = sync(LoopbackPair()).value();
    auto got = boost::asio::co_spawn(runtime::Executor(), sink(server), boost::asio::use_future);
    // Read after the sockets are connected, so their setup is left out. The window does include
    // what source allocates, such as its buffer, in both variants.
    uint64_t before = allocations.load();
    auto moved = boost::asio::co_spawn(runtime::Executor(), Mover(inbound, outbound), boost::asio::use_future);
    sync(source(client));
    bytes += got.get();
    // Waits for the mover as well as the sink before the counter is read again, so its last
    // allocations fall into this round.
    moved.get();
    allocs += allocations.load() - before;
    client->Close();
  }
  state.SetBytesProcessed(bytes);
  state.counters["allocs_per_chunk"] =
      benchmark::Counter(static_cast<double>(allocs) / (static_cast<double>(bytes) / kChunk));
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_Move<relayed>)->Name("Relay/1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Move<plain>)->Name("PlainCopyLoop/1GiB")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace korvel::net

BENCHMARK_MAIN();
