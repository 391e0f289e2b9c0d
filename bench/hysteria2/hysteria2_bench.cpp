// The datagram layers' cost: salamander sealing and opening one QUIC-sized datagram, and gecko splitting and
// joining one long-header packet.
#include <benchmark/benchmark.h>

#include "korvel/transport/hysteria2/obfs.h"

namespace korvel::hysteria2 {
namespace {

void BM_SalamanderObfuscate(benchmark::State& state) {
  SalamanderObfuscator s("a benchmark password");
  // The output has 8 bytes more than the input, so a 1252-byte datagram is sealed into a 1260-byte
  // buffer.
  Bytes in(size_t(state.range(0)), 0x5a), out(in.size() + 8);
  for (auto _ : state) benchmark::DoNotOptimize(s.Obfuscate(in, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SalamanderObfuscate)->Arg(64)->Arg(1252);

void BM_SalamanderDeobfuscate(benchmark::State& state) {
  SalamanderObfuscator s("a benchmark password");
  Bytes in(size_t(state.range(0)), 0x5a), wire(in.size() + 8), out(in.size());
  // Sealed once before the loop, so the timing covers opening alone, on the same wire bytes each
  // round.
  s.Obfuscate(in, wire);
  for (auto _ : state) benchmark::DoNotOptimize(s.Deobfuscate(wire, out));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SalamanderDeobfuscate)->Arg(64)->Arg(1252);

void BM_GeckoSplitAndJoin(benchmark::State& state) {
  Bytes pkt(1252, 0x11);
  // 0xc3 has the top bit set, which marks a QUIC long header.
  pkt[0] = 0xc3;
  GeckoAssembler g;
  uint8_t id = 0;
  for (auto _ : state) {
    // The id changes with each packet and wraps from 255 to 0.
    auto frames = GeckoSplit(pkt, id++, 512, 1200);
    std::optional<Bytes> whole;
    // Each Feed overwrites the result, so what remains is the answer to the last frame.
    for (auto& f : frames) whole = g.Feed("peer", f);
    benchmark::DoNotOptimize(whole);
  }
}
BENCHMARK(BM_GeckoSplitAndJoin);

}  // namespace
}  // namespace korvel::hysteria2
BENCHMARK_MAIN();
