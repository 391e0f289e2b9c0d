/*
 * Carries a placement between Qt and the double-based Rect and Size of the geometry interface.
 * Reads widen Qt's integers to doubles and turn an unusable answer into an error text; writes go
 * through whole(), because QWindow takes integers. Position changes first ask
 * clientPlacementSupported(), while sizes are applied on every platform.
 */
#include "platform/window/qt_window_geometry.h"

#include <cmath>

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

namespace tarvolen::window {
namespace {

// The primary screen stands in for a window without one. It can be null too, when no screen is
// connected, so callers test the result.
QScreen* screenOf(const QWindow& window) {
  if (QScreen* s = window.screen()) return s;
  return QGuiApplication::primaryScreen();
}

// Rounds halves away from zero (100.5 gives 101, -0.5 gives -1), where a bare cast would truncate.
// The value must be finite and fit an int.
int whole(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// The prefix test also covers variants such as "wayland-egl".
bool clientPlacementSupported() { return !QGuiApplication::platformName().startsWith(QLatin1String("wayland")); }

bool QtWindowGeometry::isMinimized() const { return window_.windowStates() & Qt::WindowMinimized; }
bool QtWindowGeometry::isMaximized() const { return window_.windowStates() & Qt::WindowMaximized; }
bool QtWindowGeometry::isFullScreen() const { return window_.windowStates() & Qt::WindowFullScreen; }
bool QtWindowGeometry::isVisible() const { return window_.isVisible(); }

std::expected<double, std::string> QtWindowGeometry::readDpiScale() const {
  const double scale = window_.devicePixelRatio();
  // Written as a negation so that NaN is refused too: applyWindowPlacement divides by this scale.
  if (!(scale > 0)) return std::unexpected(std::string("Could not read window DPI"));
  return scale;
}

std::expected<Rect, std::string> QtWindowGeometry::readBounds() const {
  const QRect g = window_.geometry();
  if (!g.isValid()) return std::unexpected(std::string("Could not read window bounds"));
  // The right edge is x + width because QRect::right() is one less: x 10 and width 100 give 110
  // here, 109 there.
  return Rect{double(g.x()), double(g.y()), double(g.x() + g.width()), double(g.y() + g.height())};
}

std::expected<Rect, std::string> QtWindowGeometry::readWorkArea() const {
  QScreen* screen = screenOf(window_);
  if (!screen) return std::unexpected(std::string("Could not read window monitor work area"));
  const QRect a = screen->availableGeometry();
  return Rect{double(a.x()), double(a.y()), double(a.x() + a.width()), double(a.y() + a.height())};
}

std::expected<void, std::string> QtWindowGeometry::setBounds(const Rect& rect) {
  if (clientPlacementSupported()) {
    window_.setGeometry(whole(rect.left), whole(rect.top), whole(rect.width()), whole(rect.height()));
  } else {
    window_.resize(whole(rect.width()), whole(rect.height()));
  }
  return {};
}

void QtWindowGeometry::setSize(Size size) { window_.resize(whole(size.width), whole(size.height)); }

void QtWindowGeometry::moveTo(double x, double y) {
  if (clientPlacementSupported()) window_.setPosition(whole(x), whole(y));
}

void QtWindowGeometry::center() {
  QScreen* screen = screenOf(window_);
  if (!screen || !clientPlacementSupported()) return;
  const QRect a = screen->availableGeometry();
  const QSize s = window_.size();
  // A window larger than the work area gets a negative offset and sticks out equally on both
  // sides, to within a pixel.
  window_.setPosition(a.x() + (a.width() - s.width()) / 2, a.y() + (a.height() - s.height()) / 2);
}

}  // namespace tarvolen::window
