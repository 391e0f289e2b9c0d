// Scheme generation per seed (a theme change or a start regenerates two), and the HCT solve it is made of.
#include <benchmark/benchmark.h>

#include "app/ui_kit/color/hct.h"
#include "app/ui_kit/color/scheme.h"

namespace {

using namespace tarvolen::color;

void BM_SchemeForSeed(benchmark::State& state) {
  const auto variant = static_cast<Variant>(state.range(0));
  Argb seed = 0xFF2D936C;
  for (auto _ : state) {
    benchmark::DoNotOptimize(schemeForSeed(seed, Brightness::light, variant));
    seed = 0xFF000000u | ((seed * 2654435761u) & 0xFFFFFF);
  }
}
BENCHMARK(BM_SchemeForSeed)->DenseRange(0, kVariantCount - 1)->Unit(benchmark::kMillisecond);

void BM_BrandScheme(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(schemeForSeed(kBrandColor, Brightness::dark, Variant::content));
}
BENCHMARK(BM_BrandScheme)->Unit(benchmark::kMillisecond);

void BM_HctSolve(benchmark::State& state) {
  double hue = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(solveToArgb(hue, state.range(0), 50));
    hue = hue >= 359 ? 0 : hue + 7.3;
  }
}
// 16 fits sRGB everywhere; 120 needs the gamut search.
BENCHMARK(BM_HctSolve)->Arg(16)->Arg(120)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
