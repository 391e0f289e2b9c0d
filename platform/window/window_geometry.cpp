/*
 * Decides where the main window belongs and moves it there through WindowGeometry.
 * fitRectIntoWorkArea holds the placement rule; readValidWindowRect only tests the window against
 * it, while applyWindowPlacement enforces it. resolveWindowPlacement picks one of the two, logs
 * failures and turns the outcome into a Placement. No state is kept between calls, so each one
 * measures the window afresh.
 */
#include "platform/window/window_geometry.h"

#include <cmath>
#include <cstdio>

namespace tarvolen::window {
namespace {

// snprintf cuts off a number too long for the buffer and still ends the string, so huge values are
// shortened, not overrun.
std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

bool Rect::isFinite() const {
  return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom);
}

std::string Rect::text() const {
  return "Rect.fromLTRB(" + number(left) + ", " + number(top) + ", " + number(right) + ", " + number(bottom) + ")";
}

// One bad side replaces both: 1000 x 300 becomes 800 x 580, not 1000 x 400. The finite test is
// needed because NaN compares false with the minimum. The maximum is applied last, so a work area
// 300 wide gives a width of 300, below the minimum.
Size clampWindowSize(Size size, Size maximum) {
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || size.width < kMinimumWindowSize.width ||
      size.height < kMinimumWindowSize.height) {
    size = kDefaultWindowSize;
  }
  return Size{std::min(size.width, maximum.width), std::min(size.height, maximum.height)};
}

std::expected<Rect, ArgumentError> fitRectIntoWorkArea(const Rect& rect, const Rect& workArea) {
  if (!workArea.isFinite() || !(workArea.left < workArea.right) || !(workArea.top < workArea.bottom)) {
    return std::unexpected(ArgumentError{"workArea", "Must be finite and usable", workArea.text()});
  }
  const Size size = clampWindowSize({rect.width(), rect.height()}, {workArea.width(), workArea.height()});
  // Equal sizes mean that the clamp changed nothing. In a work area of 0, 0 to 1920, 1080, a
  // rectangle from 1500, 100 to 2300, 680 has a good size but passes the right edge, so it is
  // centred at 560, 250 to 1360, 830.
  if (rect.isFinite() && rect.width() == size.width && rect.height() == size.height && rect.left >= workArea.left &&
      rect.top >= workArea.top && rect.right <= workArea.right && rect.bottom <= workArea.bottom) {
    return rect;
  }
  const double left = workArea.left + (workArea.width() - size.width) / 2;
  const double top = workArea.top + (workArea.height() - size.height) / 2;
  return Rect{left, top, left + size.width, top + size.height};
}

// Full screen is not tested here; resolveWindowPlacement rules it out before calling.
std::expected<std::optional<Rect>, std::string> readValidWindowRect(const WindowGeometry& window) {
  if (window.isMinimized() || window.isMaximized() || !window.isVisible()) return std::optional<Rect>();
  auto rect = window.readBounds();
  if (!rect) return std::unexpected(rect.error());
  auto workArea = window.readWorkArea();
  if (!workArea) return std::unexpected(workArea.error());
  auto fitted = fitRectIntoWorkArea(*rect, *workArea);
  if (!fitted) return std::unexpected(fitted.error().text());
  // Any difference means the window is badly placed: the result is empty, and the fitted rectangle
  // is dropped without moving anything.
  if (*fitted == *rect) return std::optional<Rect>(*rect);
  return std::optional<Rect>();
}

std::expected<std::optional<PlacementChange>, std::string> applyWindowPlacement(
    WindowGeometry& window, const std::optional<Size>& savedSize) {
  if (window.isMinimized() || window.isMaximized()) return std::optional<PlacementChange>();
  auto before = window.readBounds();
  if (!before) return std::unexpected(before.error());
  auto scale = window.readDpiScale();
  if (!scale) return std::unexpected(scale.error());
  auto workArea = window.readWorkArea();
  if (!workArea) return std::unexpected(workArea.error());
  Rect wanted = *before;
  // The saved size grows from the current top left corner. If that passes an edge of the work
  // area, the fit below centres the window.
  if (savedSize) wanted = Rect{before->left, before->top, before->left + savedSize->width,
                               before->top + savedSize->height};
  auto target = fitRectIntoWorkArea(wanted, *workArea);
  if (!target) return std::unexpected(target.error().text());
  if (!(*target == *before)) {
    // The window system works in whole device pixels: round there, halves away from zero.
    auto device = [&](double v) { return std::round(v * *scale) / *scale; };
    // Width and height are rounded on their own and added to the rounded corner, so the size does
    // not depend on the position. At scale 1.5 a left edge of 100.5 is 150.75 device pixels,
    // becomes 151 and goes back as about 100.67.
    Rect rounded{device(target->left), device(target->top), device(target->left) + device(target->width()),
                 device(target->top) + device(target->height())};
    if (auto set = window.setBounds(rounded); !set) return std::unexpected(set.error());
  }
  // Read back instead of returning the target, since the window system may have settled on
  // something else.
  auto after = window.readBounds();
  if (!after) return std::unexpected(after.error());
  return std::optional<PlacementChange>(PlacementChange{*after, *before});
}

std::optional<Placement> resolveWindowPlacement(WindowGeometry& window, bool restore,
                                                const std::optional<Size>& savedSize, const PlacementLog& log) {
  // Only a repair may touch the window, so a failed measurement just logs. The result is empty
  // even after the fallback, so the default size is not reported as a placement.
  auto fail = [&](const std::string& error) -> std::optional<Placement> {
    log("window placement error: " + error);
    if (restore) {
      window.setSize(kDefaultWindowSize);
      window.center();
    }
    return std::nullopt;
  };
  if (window.isFullScreen()) return std::nullopt;
  std::optional<Rect> rect;
  if (restore) {
    auto change = applyWindowPlacement(window, savedSize);
    if (!change) return fail(change.error());
    // An empty change means a minimised or maximised window: nothing is logged and the result is
    // empty.
    if (*change) {
      rect = (*change)->after;
      if (!((*change)->after == (*change)->before)) {
        log("window placement recovered: " + (*change)->before.text() + " -> " + (*change)->after.text());
      }
    }
  } else {
    auto measured = readValidWindowRect(window);
    if (!measured) return fail(measured.error());
    rect = *measured;
  }
  if (!rect || !rect->isFinite() || !(rect->left < rect->right) || !(rect->top < rect->bottom)) return std::nullopt;
  // Placement is filled by position and its order is width, height, top, left: top comes before
  // left.
  return Placement{rect->width(), rect->height(), rect->top, rect->left};
}

void restoreWindowPosition(WindowGeometry& window, std::optional<double> left, std::optional<double> top) {
  // The limit also keeps the value well within the int that the Qt window is given.
  auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && std::fabs(*v) < 1'000'000; };
  if (usable(left) && usable(top)) {
    window.moveTo(*left, *top);
  } else {
    window.center();
  }
}

// Only empty sizes are replaced: 100 x 100 passes unchanged, as the minimum is clampWindowSize's
// rule.
Size initialWindowSize(double width, double height) {
  if (width <= 0 || height <= 0) return kDefaultWindowSize;
  return Size{width, height};
}

}  // namespace tarvolen::window
