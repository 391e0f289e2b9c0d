// Sudoku codecs: encode and decode throughput per layout, padding and form; record seal and open per method and
// size; the cost of building one table and of the 255 a server may hold.
#include <benchmark/benchmark.h>

#include <string>

#include "korvel/transport/sudoku/crypto/record.h"
#include "korvel/transport/sudoku/obfs/sudoku/conn.h"

using namespace korvel::sudoku;

namespace {

// Times each step on fixed inputs, with the setup done before the timed loop starts. The codec
// runs share one pseudo-random 64 KiB payload and a lazily filled table cache, and the indices
// from codecArgs choose the case. Decoding works on bytes encoded once beforehand, and opening
// works on a record sealed once beforehand, so neither includes the cost of its counterpart. A
// failed step marks the run as skipped with an error.
constexpr size_t kPayload = 64 * 1024;

struct layoutCase {
  const char* mode;
  const char* pattern;
};
constexpr layoutCase kLayouts[] = {{"ascii", ""}, {"entropy", ""}, {"entropy", "xpxvvpvv"}};
constexpr int kPadding[][2] = {{0, 0}, {10, 30}, {100, 100}};

// Each layout's table is built on its first request and kept in the static array, so the returned
// reference stays valid for later runs. The index must be 0 to 2.
const obfs::TablePtr& table(int layout) {
  static obfs::TablePtr t[3];
  if (!t[layout]) t[layout] = *obfs::NewTableWithCustom("bench-key", kLayouts[layout].mode, kLayouts[layout].pattern);
  return t[layout];
}

obfs::Bytes payload() {
  obfs::Bytes b(kPayload);
  uint32_t x = 1;
  // The top byte is taken because the low bits of a generator modulo 2^32 repeat after short
  // cycles. From x = 1 the first state is 1015568748, which gives the byte 60, and every run sees
  // the same sequence.
  for (auto& c : b) c = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
  return b;
}

void encodeOnce(const obfs::Table& t, bool packed, obfs::sudokuRand& r, uint64_t th, const obfs::Bytes& in,
                obfs::Bytes& out) {
  out.clear();
  if (packed) {
    obfs::packedEncoder enc(t, r, th);
    enc.write(out, t.layout(), in);
  } else {
    obfs::encodeSudokuPayload(out, t, r, th, in);
  }
}

void label(benchmark::State& s) {
  auto l = kLayouts[s.range(0)];
  // A pattern, where there is one, stands in for the mode: indices 1, 1, 0 give "entropy pad 10-30
  // pure" and 2, 2, 1 give "xpxvvpvv pad 100-100 packed".
  s.SetLabel(std::string(l.pattern[0] ? l.pattern : l.mode) + " pad " + std::to_string(kPadding[s.range(1)][0]) +
             "-" + std::to_string(kPadding[s.range(1)][1]) + (s.range(2) ? " packed" : " pure"));
}

void BM_Encode(benchmark::State& s) {
  const auto& t = *table(int(s.range(0)));
  auto r = obfs::newSeededRand();
  uint64_t th = obfs::pickPaddingThreshold(&r, kPadding[s.range(1)][0], kPadding[s.range(1)][1]);
  auto in = payload();
  obfs::Bytes out;
  for (auto _ : s) {
    encodeOnce(t, s.range(2), r, th, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts payload bytes, not encoded ones, so padding shows up as lower throughput.
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kPayload));
  label(s);
}

void BM_Decode(benchmark::State& s) {
  const auto& t = *table(int(s.range(0)));
  auto r = obfs::newSeededRand();
  uint64_t th = obfs::pickPaddingThreshold(&r, kPadding[s.range(1)][0], kPadding[s.range(1)][1]);
  auto in = payload();
  obfs::Bytes wire, out(kPayload);
  encodeOnce(t, s.range(2), r, th, in, wire);
  for (auto _ : s) {
    // The same wire bytes are decoded from their start each time, so the decoders and the pending
    // buffer must begin empty.
    obfs::pendingBuffer pending;
    obfs::hintDecoder hd;
    obfs::packedDecoder pd;
    auto n = s.range(2) ? pd.decode(t, wire, out, 0, pending) : hd.decode(t, wire, out, 0, pending);
    if (!n || *n != kPayload) s.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(kPayload));
  label(s);
}

void codecArgs(benchmark::internal::Benchmark* b) {
  // 3 layouts by 3 paddings by 2 forms make 18 runs.
  for (int l = 0; l < 3; ++l) {
    for (int p = 0; p < 3; ++p) {
      for (int packed = 0; packed < 2; ++packed) b->Args({l, p, packed});
    }
  }
}

const char* method(int64_t m) { return m ? "chacha20-poly1305" : "aes-128-gcm"; }

void BM_Seal(benchmark::State& s) {
  crypto::recordSender tx;
  tx.method = method(s.range(0));
  tx.base.assign(32, 7);
  tx.epoch = 1;
  obfs::Bytes in(size_t(s.range(1)), 0x42), out;
  for (auto _ : s) {
    out.clear();
    if (tx.seal(in, out)) s.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(1));
  s.SetLabel(tx.method);
}

void BM_Open(benchmark::State& s) {
  crypto::recordSender tx;
  tx.method = method(s.range(0));
  tx.base.assign(32, 7);
  tx.epoch = 1;
  obfs::Bytes in(size_t(s.range(1)), 0x42), rec, plain;
  if (tx.seal(in, rec)) s.SkipWithError("seal failed");
  // Opening takes the record without its first two bytes. The span points into rec, which must
  // stay unchanged while the loop runs.
  std::span<const uint8_t> body(rec.data() + 2, rec.size() - 2);
  crypto::recordReceiver rx;
  // The receiver needs the sender's method and base to open the record.
  rx.method = tx.method;
  rx.base = tx.base;
  for (auto _ : s) {
    rx.initialized = false;  // the same record each time
    if (rx.open(body, plain)) s.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(1));
  s.SetLabel(tx.method);
}

void BM_BuildTables(benchmark::State& s) {
  int n = int(s.range(0));
  for (auto _ : s) {
    for (int i = 0; i < n; ++i) {
      // The number in the key makes every table of a pass a different one.
      auto t = obfs::NewTableWithCustom("bench-key-" + std::to_string(i), "entropy", "");
      benchmark::DoNotOptimize(t);
    }
  }
}

}  // namespace

BENCHMARK(BM_Encode)->Apply(codecArgs);
BENCHMARK(BM_Decode)->Apply(codecArgs);
BENCHMARK(BM_Seal)->ArgsProduct({{0, 1}, {1024, 16384}});
BENCHMARK(BM_Open)->ArgsProduct({{0, 1}, {1024, 16384}});
BENCHMARK(BM_BuildTables)->Arg(1)->Arg(255)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
