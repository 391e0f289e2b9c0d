// Building a shadow texture: once per size of a card, dialog or menu, and on every step of a window resize that
// resizes them. Long sides are drawn compact, so the cost follows the corners and the blur, not the size.
#include <benchmark/benchmark.h>

#include <QColor>

#include "app/shell/style/box_shadow.h"

namespace {

using tarvolen::shell::style::renderShadow;

// Arguments: width, height, radius, blur, device pixel ratio x 10.
void BM_RenderShadow(benchmark::State& state) {
  const QSizeF shape(double(state.range(0)), double(state.range(1)));
  const QColor color = QColor::fromRgbF(0, 0, 0, 0.16f);
  size_t bytes = 0;
  for (auto _ : state) {
    const auto s = renderShadow(shape, double(state.range(2)), double(state.range(3)), state.range(3) / 4.0, color,
                                state.range(4) / 10.0);
    bytes = size_t(s.image.sizeInBytes());
    benchmark::DoNotOptimize(s.image.constBits());
  }
  state.counters["texture_bytes"] = double(bytes);
}
BENCHMARK(BM_RenderShadow)
    ->Args({360, 120, 24, 16, 10})    // a card
    ->Args({1200, 120, 24, 16, 10})   // a wide card: same texture
    ->Args({360, 120, 24, 16, 20})    // a card at 2x
    ->Args({560, 420, 28, 24, 10})    // a dialog
    ->Args({200, 96, 20, 16, 10})     // a menu (elevation 8)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
