// The main window's geometry: the rule that fits a window into a monitor's work area, and the measuring and
// repairing of the window's placement over a small geometry interface (Qt's window and screen in the application,
// a scripted double in tests). All values are logical pixels.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace tarvolen::window {

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
  bool isFinite() const;
  friend bool operator==(const Rect&, const Rect&) = default;
  // "Rect.fromLTRB(l, t, r, b)" with one decimal, the form the placement log shows.
  std::string text() const;
};

inline constexpr Size kDefaultWindowSize{800, 580};
inline constexpr Size kMinimumWindowSize{380, 400};
inline constexpr Size kErrorWindowSize{800, 600};

// An argument error: the argument's name, the message and the value's text.
struct ArgumentError {
  std::string name;
  std::string message;
  std::string value;
  std::string text() const { return "Invalid argument (" + name + "): " + message + ": " + value; }
};

// 800 x 580 for a size that is not finite or below 380 x 400; then each side limited by `maximum`.
Size clampWindowSize(Size size, Size maximum);
// The rectangle unchanged when it is finite, already of the clamped size and inside the work area; otherwise the
// clamped size centred in the work area. A work area that is not finite or empty is the "workArea" error.
std::expected<Rect, ArgumentError> fitRectIntoWorkArea(const Rect& rect, const Rect& workArea);

// What the placement needs of the window system. Reads fail with a text.
class WindowGeometry {
 public:
  virtual ~WindowGeometry() = default;
  virtual bool isMinimized() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isFullScreen() const = 0;
  virtual bool isVisible() const = 0;
  virtual std::expected<double, std::string> readDpiScale() const = 0;
  virtual std::expected<Rect, std::string> readBounds() const = 0;
  virtual std::expected<Rect, std::string> readWorkArea() const = 0;
  // Sets position and size (device pixels scaled back by the caller's scale).
  virtual std::expected<void, std::string> setBounds(const Rect& rect) = 0;
  virtual void setSize(Size size) = 0;
  virtual void moveTo(double x, double y) = 0;
  virtual void center() = 0;
};

// The window's rectangle when it is visible, neither minimised nor maximised and already well placed; else none.
std::expected<std::optional<Rect>, std::string> readValidWindowRect(const WindowGeometry& window);

struct PlacementChange {
  Rect after;
  Rect before;
};
// Repairs the placement (a minimised or maximised window is left alone): the saved size when given, else the
// current one, fitted into the work area; moves only when that differs.
std::expected<std::optional<PlacementChange>, std::string> applyWindowPlacement(
    WindowGeometry& window, const std::optional<Size>& savedSize);

// The stored placement of the window.
struct Placement {
  double width = 0;
  double height = 0;
  double top = 0;
  double left = 0;
};

using PlacementLog = std::function<void(const std::string&)>;
// Measures (`restore` false) or repairs the window and gives its placement; none for a full-screen window or when
// anything fails ("window placement error: ..." logged; a failed repair falls back to 800 x 580 centred).
std::optional<Placement> resolveWindowPlacement(WindowGeometry& window, bool restore,
                                                const std::optional<Size>& savedSize, const PlacementLog& log);

// The start-up's first move: to the saved corner when both coordinates are finite and below 1000000 in absolute
// value, else centred.
void restoreWindowPosition(WindowGeometry& window, std::optional<double> left, std::optional<double> top);
// The saved size, or 800 x 580 when either side is 0 or less (NaN does not count as empty).
Size initialWindowSize(double width, double height);

}  // namespace tarvolen::window
