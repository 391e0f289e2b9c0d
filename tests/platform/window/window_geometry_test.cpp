#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/window/window_geometry.h"

namespace tarvolen::window {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A window system that records what was asked of it.
class RecordingGeometry final : public WindowGeometry {
 public:
  Rect bounds{100, 100, 400, 400};
  Rect workArea{0, 0, 1920, 1040};
  bool minimized = false, maximized = false, fullScreen = false, visible = true;
  int setBoundsCalls = 0;
  int centred = 0;
  // Stays empty until moveTo is called, so a move to any position can be told from no move.
  std::optional<std::pair<double, double>> movedTo;

  bool isMinimized() const override { return minimized; }
  bool isMaximized() const override { return maximized; }
  bool isFullScreen() const override { return fullScreen; }
  bool isVisible() const override { return visible; }
  std::expected<double, std::string> readDpiScale() const override { return 1.0; }
  std::expected<Rect, std::string> readBounds() const override { return bounds; }
  std::expected<Rect, std::string> readWorkArea() const override { return workArea; }
  std::expected<void, std::string> setBounds(const Rect& r) override {
    // The count shows whether a repair wrote to the window, even if the bounds end up the same.
    ++setBoundsCalls;
    bounds = r;
    return {};
  }
  // Keeps the top left corner and leaves setBoundsCalls alone, so resizing is not counted as a
  // repair.
  void setSize(Size s) override { bounds = {bounds.left, bounds.top, bounds.left + s.width, bounds.top + s.height}; }
  void moveTo(double x, double y) override { movedTo = {x, y}; }
  // Does the real arithmetic, so that tests can read the resulting bounds as well as the count.
  void center() override {
    ++centred;
    const double w = bounds.width(), h = bounds.height();
    bounds.left = workArea.left + (workArea.width() - w) / 2;
    bounds.top = workArea.top + (workArea.height() - h) / 2;
    bounds.right = bounds.left + w;
    bounds.bottom = bounds.top + h;
  }
};

TEST(WindowGeometry, FitRectIntoWorkArea) {
  // Rectangles are left, top, right, bottom. In the first case the 300 x 300 window is below the
  // smallest size and becomes 800 x 580; centred, its left is (1280 - 800) / 2 = 240 and its top
  // (1040 - 580) / 2 = 230.
  struct Case {
    Rect rect, work, want;
  } cases[] = {
      // Too small: the default size, centred.
      {{10, 10, 310, 310}, {0, 0, 1280, 1040}, {240, 230, 1040, 810}},
      // A saved 1000 x 700 on a 1280 x 680 work area: 1000 x 680, centred.
      {{0, 0, 1000, 700}, {0, 0, 1280, 680}, {140, 0, 1140, 680}},
      // Well placed: unchanged.
      {{50, 60, 850, 640}, {0, 0, 1280, 1040}, {50, 60, 850, 640}},
      // One pixel past the right edge: centred.
      {{481, 10, 1281, 590}, {0, 0, 1280, 1040}, {240, 230, 1040, 810}},
      // Not finite: the default size, centred in an offset work area.
      {{kNaN, 0, 800, 580}, {100, 50, 1380, 1090}, {340, 280, 1140, 860}},
      // A work area smaller than the default size.
      {{0, 0, 10, 10}, {0, 0, 600, 500}, {0, 0, 600, 500}},
  };
  for (const auto& c : cases) {
    auto got = fitRectIntoWorkArea(c.rect, c.work);
    ASSERT_TRUE(got) << c.rect.text();
    EXPECT_EQ(*got, c.want) << c.rect.text() << " got " << got->text();
  }
  // Zero width, infinite width, a bottom above the top, and NaN: with no usable area there is
  // nothing to fit into, so the caller gets an error that names the argument.
  for (const Rect work : {Rect{0, 0, 0, 700}, Rect{0, 0, kInf, 700}, Rect{0, 700, 100, 0}, Rect{kNaN, 0, 1, 1}}) {
    auto got = fitRectIntoWorkArea({0, 0, 800, 580}, work);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().name, "workArea");
    EXPECT_EQ(got.error().message, "Must be finite and usable");
  }
  EXPECT_EQ(clampWindowSize({kInf, 600}, {2000, 2000}), kDefaultWindowSize);
  // One bad dimension discards both: a width of 379 is a pixel short, and the valid height of 600
  // is not kept. Exactly 380 x 400 is accepted.
  EXPECT_EQ(clampWindowSize({379, 600}, {2000, 2000}), kDefaultWindowSize);
  EXPECT_EQ(clampWindowSize({380, 400}, {2000, 2000}), (Size{380, 400}));
}

TEST(WindowGeometry, RepairAndMeasure) {
  std::vector<std::string> log;
  auto logTo = [&](const std::string& line) { log.push_back(line); };
  RecordingGeometry w;
  w.bounds = {10, 10, 310, 310};
  w.workArea = {0, 0, 1280, 1040};
  // Measuring a misplaced window gives nothing and moves nothing.
  EXPECT_FALSE(resolveWindowPlacement(w, false, std::nullopt, logTo));
  // With the second argument false the function only measures, so it must not write to the window.
  EXPECT_EQ(w.setBoundsCalls, 0);
  // Repairing it: 800 x 580 centred, both rectangles logged.
  auto placed = resolveWindowPlacement(w, true, std::nullopt, logTo);
  ASSERT_TRUE(placed);
  EXPECT_EQ(placed->width, 800);
  EXPECT_EQ(placed->height, 580);
  EXPECT_EQ(placed->left, 240);
  EXPECT_EQ(placed->top, 230);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0],
            "window placement recovered: Rect.fromLTRB(10.0, 10.0, 310.0, 310.0) -> "
            "Rect.fromLTRB(240.0, 230.0, 1040.0, 810.0)");
  // Now well placed: no move, no log line, measured as it is.
  EXPECT_TRUE(resolveWindowPlacement(w, true, std::nullopt, logTo));
  // Still the one call from the repair above: a second repair of a well placed window changes
  // nothing.
  EXPECT_EQ(w.setBoundsCalls, 1);
  EXPECT_EQ(log.size(), 1u);
  EXPECT_TRUE(resolveWindowPlacement(w, false, std::nullopt, logTo));

  // The saved size wins over the current one.
  placed = resolveWindowPlacement(w, true, Size{1000, 700}, logTo);
  ASSERT_TRUE(placed);
  // The window was 800 x 580 at this point, so these numbers can only come from the saved size.
  EXPECT_EQ(placed->width, 1000);
  EXPECT_EQ(placed->height, 700);

  // Minimised or maximised: neither moved nor measured; hidden: repaired but not measured; full screen: skipped.
  w.minimized = true;
  // A valid saved size makes no difference while the window is minimised.
  EXPECT_FALSE(resolveWindowPlacement(w, true, Size{500, 500}, logTo));
  w.minimized = false;
  w.maximized = true;
  EXPECT_FALSE(resolveWindowPlacement(w, false, std::nullopt, logTo));
  w.maximized = false;
  w.visible = false;
  EXPECT_FALSE(resolveWindowPlacement(w, false, std::nullopt, logTo));
  EXPECT_TRUE(resolveWindowPlacement(w, true, std::nullopt, logTo));
  w.fullScreen = true;
  // Earlier repairs have raised the count, so it is compared with its value just before the call.
  const int calls = w.setBoundsCalls;
  EXPECT_FALSE(resolveWindowPlacement(w, true, Size{400, 400}, logTo));
  EXPECT_EQ(w.setBoundsCalls, calls);
}

TEST(WindowGeometry, UnusableWorkAreaFallsBackToTheDefaultSizeCentred) {
  std::vector<std::string> log;
  RecordingGeometry w;
  // A width of zero makes the work area unusable, while the window's own 400 x 400 bounds are
  // fine.
  w.workArea = {0, 0, 0, 1040};
  EXPECT_FALSE(resolveWindowPlacement(w, true, std::nullopt, [&](const std::string& l) { log.push_back(l); }));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("window placement error: Invalid argument (workArea): Must be finite and usable"))
      << log[0];
  // The fallback sets the default size and centres once, yet the call returns nothing, because no
  // placement could be worked out.
  EXPECT_EQ(w.bounds.width(), 800);
  EXPECT_EQ(w.bounds.height(), 580);
  EXPECT_EQ(w.centred, 1);
  // Measuring does not fall back.
  log.clear();
  w.centred = 0;
  EXPECT_FALSE(resolveWindowPlacement(w, false, std::nullopt, [&](const std::string& l) { log.push_back(l); }));
  EXPECT_EQ(w.centred, 0);
  // Measuring still logs the error, even though it leaves the window alone.
  EXPECT_EQ(log.size(), 1u);
}

TEST(WindowGeometry, StartPositionAndSize) {
  struct Case {
    std::optional<double> left, top;
    bool moves;
  } cases[] = {
      {5, kNaN, false}, {-999999.5, 10, true}, {1000000, 10, false}, {std::nullopt, 10, false},
      {10, 20, true},   {kInf, 0, false},
  };
  // Both coordinates must be present, finite and within range: -999999.5 is accepted and 1000000
  // is not. One bad value rejects the pair, so a window is not moved along a single axis.
  for (const auto& c : cases) {
    RecordingGeometry w;
    restoreWindowPosition(w, c.left, c.top);
    EXPECT_EQ(w.movedTo.has_value(), c.moves) << c.left.value_or(-1);
    // Either the window is moved or it is centred once, not both.
    EXPECT_EQ(w.centred, c.moves ? 0 : 1);
    if (c.moves) {
      EXPECT_EQ(w.movedTo->first, *c.left);
      EXPECT_EQ(w.movedTo->second, *c.top);
    }
  }
  EXPECT_EQ(initialWindowSize(0, 700), kDefaultWindowSize);
  EXPECT_EQ(initialWindowSize(1024, 768), (Size{1024, 768}));
  const Size nan = initialWindowSize(kNaN, 700);
  // A NaN width is passed on, where 0 gave the default size. The test uses isnan because NaN does
  // not compare equal to itself.
  EXPECT_TRUE(std::isnan(nan.width));
}

}  // namespace
}  // namespace tarvolen::window
