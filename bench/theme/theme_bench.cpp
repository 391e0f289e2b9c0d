// The picker's work per hue step of a drag (both tracks' 37 + 50 stops, the eleven tone cells and the preview's
// scheme) against one HCT solve, and scheme lookups through the cache against generating each time.
#include <benchmark/benchmark.h>

#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/picker_layout.h"
#include "app/ui_kit/color/scheme.h"
#include "app/ui_kit/color/scheme_cache.h"

namespace {

using namespace tarvolen::color;

void BM_HueDragStep(benchmark::State& state) {
  double hue = 0;
  const double chroma = 48, tone = 60;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hueTrackStops());
    benchmark::DoNotOptimize(chromaTrackStops(hue));
    for (int t = 0; t <= 100; t += 10) benchmark::DoNotOptimize(solveToArgb(hue, chroma, t));
    benchmark::DoNotOptimize(schemeForSeed(solveToArgb(hue, chroma, tone), Brightness::light, Variant::content));
    hue = hue >= 359 ? 0 : hue + 1.7;
  }
}
BENCHMARK(BM_HueDragStep)->Unit(benchmark::kMillisecond);

void BM_OneHctSolve(benchmark::State& state) {
  double hue = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(solveToArgb(hue, 48, 60));
    hue = hue >= 359 ? 0 : hue + 1.7;
  }
}
BENCHMARK(BM_OneHctSolve)->Unit(benchmark::kMicrosecond);

// The theme page's eight swatch seeds in both brightnesses, asked again as a rebuild does.
constexpr Argb kSeeds[] = {0xFF356FF6, 0xFF1677C8, 0xFF008C85, 0xFF2D936C, 0xFF7065D6, 0xFFC05C9A, 0xFFE07835, 0xFF919191};

void BM_SchemeLookupCached(benchmark::State& state) {
  SchemeCache cache;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache.get(kSeeds[i % 8], i % 16 < 8 ? Brightness::light : Brightness::dark, Variant::content));
    ++i;
  }
}
BENCHMARK(BM_SchemeLookupCached)->Unit(benchmark::kMicrosecond);

void BM_SchemeLookupUncached(benchmark::State& state) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        schemeForSeed(kSeeds[i % 8], i % 16 < 8 ? Brightness::light : Brightness::dark, Variant::content));
    ++i;
  }
}
BENCHMARK(BM_SchemeLookupUncached)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
