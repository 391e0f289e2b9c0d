// Per-frame work of the animated charts: a painter is made anew on every frame of its host.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>

#include "app/ui_kit/charts/chart_geometry.h"

namespace tarvolen::ui_kit {
namespace {

// One frame of the traffic ring: a new model with both lists, its interpolated shares and arcs.
void BM_DonutInterpolationFrame(benchmark::State& state) {
  auto previous = std::make_shared<std::vector<DonutSegment>>();
  auto current = std::make_shared<std::vector<DonutSegment>>();
  for (int i = 0; i < state.range(0); ++i) {
    previous->push_back({i * 1000.0, QColor(Qt::red)});
    current->push_back({i * 3000.0 + 5, QColor(Qt::blue)});
  }
  double t = 0;
  for (auto _ : state) {
    DonutChartModel model(previous, current, t);
    benchmark::DoNotOptimize(model.geometry({160, 160}, 1.0));
    t = t >= 1 ? 0 : t + 1.0 / 60;
  }
}
BENCHMARK(BM_DonutInterpolationFrame)->Arg(2)->Arg(8);

// One frame of the speed line with 30 points: interpolation, curve and area, and the fill kept from the
// previous frame's painter.
void BM_LineChartFrame30(benchmark::State& state) {
  std::vector<ChartPoint> raw;
  for (int i = 0; i < 30; ++i) raw.push_back({double(i), double((i * 37) % 11)});
  auto previous = std::make_shared<std::vector<ChartPoint>>(normalizeChartPoints(raw));
  for (auto& p : raw) p.y += p.x;
  auto current = std::make_shared<std::vector<ChartPoint>>(normalizeChartPoints(raw));
  LineChartModel last(previous, current, 0, Qt::green);
  double t = 0;
  for (auto _ : state) {
    LineChartModel model(previous, current, t, Qt::green);
    model.adoptCache(last);
    benchmark::DoNotOptimize(model.paths({320, 120}));
    benchmark::DoNotOptimize(model.chartFillShader({320, 120}));
    last = std::move(model);
    t = t >= 1 ? 0 : t + 1.0 / 60;
  }
}
BENCHMARK(BM_LineChartFrame30);

// One frame of the spinner's star: its outline at an animated point count.
void BM_StarOutlineFrame(benchmark::State& state) {
  double points = 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(starOutline(points, {40, 40}));
    points = points >= 9 ? 3 : points + 0.1;
  }
}
BENCHMARK(BM_StarOutlineFrame);

// The star outline filled into a 40 × 40 image, as the spinner paints it.
void BM_StarPaintFrame(benchmark::State& state) {
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  double points = 3;
  for (auto _ : state) {
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(starOutline(points, {40, 40}), QColor(Qt::blue));
    points = points >= 9 ? 3 : points + 0.1;
  }
}
BENCHMARK(BM_StarPaintFrame);

}  // namespace
}  // namespace tarvolen::ui_kit

BENCHMARK_MAIN();
