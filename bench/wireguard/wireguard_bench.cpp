// The WireGuard engine without I/O: complete handshakes per second between two engines, and data packets of
// 1420 bytes sealed (and opened) per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvel/transport/wireguard/engine.h"

using namespace korvel;
using namespace korvel::wireguard;

namespace {

// Two digits a byte, high half first: 0x4f becomes "4f".
std::string hex(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : k) s += d[b >> 4], s += d[b & 15];
  return s;
}

// Fills in the IPv4 header fields used here: version and header size, big-endian total length
// (1420 is 0x058c) and both addresses. The size must be at least 20. The addresses must match the
// allowed_ip lines in Pair.
std::vector<uint8_t> packet(size_t size) {
  std::vector<uint8_t> p(size, 0xab);
  p[0] = 0x45, p[2] = uint8_t(size >> 8), p[3] = uint8_t(size);
  const uint8_t src[] = {10, 1, 0, 1}, dst[] = {10, 1, 0, 2};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  return p;
}

const AddrPort kA(IP::V4(192, 0, 2, 1), 1), kB(IP::V4(192, 0, 2, 2), 2);

struct Pair {
  // A hand-driven clock, declared before the engines that read it. Their callbacks hold this, so a
  // Pair must stay where it was built.
  Time t = Time(std::chrono::hours(1));
  Engine a{Options{.now = [this] { return t; }, .underLoadHandshakes = 64}};
  Engine b{Options{.now = [this] { return t; }, .underLoadHandshakes = 64}};
  Key pa = NewPrivateKey(), pb = NewPrivateKey();
  Pair() {
    // Only a is told an endpoint, so a has to speak first; b answers to the address passed to
    // Receive.
    a.IpcSet("private_key=" + hex(pa) + "\npublic_key=" + hex(PublicKey(pb)) + "\nendpoint=" + kB.String() +
             "\nallowed_ip=10.1.0.2/32\n");
    b.IpcSet("private_key=" + hex(pb) + "\npublic_key=" + hex(PublicKey(pa)) + "\nallowed_ip=10.1.0.1/32\n");
  }
  // One full handshake started by a's packet; the packet reaches b.
  bool handshake(const std::vector<uint8_t>& p) {
    // With no session yet, a holds p back and sends only the initiation; the response releases p
    // as the data message. Each size check also guards the index after it.
    Output init, resp, data, got;
    a.Send(p, init);
    if (init.send.size() != 1) return false;
    b.Receive(init.send[0].data, kA, resp);
    if (resp.send.size() != 1) return false;
    a.Receive(resp.send[0].data, kB, data);
    if (data.send.size() != 1) return false;
    b.Receive(data.send[0].data, kA, got);
    return got.packets.size() == 1;
  }
};

// Each round the clock moves past the rekey time, so the next packet starts a new handshake, which completes.
void BM_Handshake(benchmark::State& state) {
  auto p = packet(100);
  Pair w;
  if (!w.handshake(p)) return state.SkipWithError("handshake failed");
  for (auto _ : state) {
    // WireGuard renews a session after 120 seconds, so 121 is just enough.
    w.t += std::chrono::seconds(121);
    const uint64_t before = w.a.stats().handshakes;
    Output init, resp, confirm, got;
    w.a.Send(p, init);
    // Two messages are expected: the initiation, used below, and p itself under the old session,
    // which is not delivered.
    if (init.send.size() != 2) return state.SkipWithError("no rekey");
    w.b.Receive(init.send[0].data, kA, resp);
    w.a.Receive(resp.send.at(0).data, kB, confirm);
    w.b.Receive(confirm.send.at(0).data, kA, got);
    if (w.a.stats().handshakes != before + 1) return state.SkipWithError("handshake failed");
  }
  state.counters["handshakes/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

void BM_Seal1420(benchmark::State& state) {
  Pair w;
  auto p = packet(1420);
  if (!w.handshake(p)) return state.SkipWithError("handshake failed");
  for (auto _ : state) {
    Output o;
    // The clock stands still, so no rekey by age falls into the loop.
    w.a.Send(p, o);
    benchmark::DoNotOptimize(o.send.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1420);
}
BENCHMARK(BM_Seal1420)->Unit(benchmark::kMicrosecond);
// Each thread runs the function with its own Pair, so no engine is shared.
BENCHMARK(BM_Seal1420)->Threads(2)->Unit(benchmark::kMicrosecond);

void BM_SealOpen1420(benchmark::State& state) {
  Pair w;
  auto p = packet(1420);
  if (!w.handshake(p)) return state.SkipWithError("handshake failed");
  for (auto _ : state) {
    Output o, got;
    w.a.Send(p, o);
    // Every message is opened once, in order, as WireGuard rejects repeated counters.
    w.b.Receive(o.send[0].data, kA, got);
    if (got.packets.size() != 1) return state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1420);
}
BENCHMARK(BM_SealOpen1420)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
