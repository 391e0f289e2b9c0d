// The geometry interface on a Qt window and its screen. On Wayland a client cannot place its window: moves are
// no-ops there and the compositor decides.
#pragma once

#include "platform/window/window_geometry.h"

class QWindow;

namespace tarvolen::window {

class QtWindowGeometry final : public WindowGeometry {
 public:
  explicit QtWindowGeometry(QWindow& window) : window_(window) {}
  bool isMinimized() const override;
  bool isMaximized() const override;
  bool isFullScreen() const override;
  bool isVisible() const override;
  std::expected<double, std::string> readDpiScale() const override;
  std::expected<Rect, std::string> readBounds() const override;
  std::expected<Rect, std::string> readWorkArea() const override;
  std::expected<void, std::string> setBounds(const Rect& rect) override;
  void setSize(Size size) override;
  void moveTo(double x, double y) override;
  void center() override;

 private:
  QWindow& window_;
};

// True when the window system lets a client move its windows (not on Wayland).
bool clientPlacementSupported();

}  // namespace tarvolen::window
