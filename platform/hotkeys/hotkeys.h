// The desktop's global hotkeys: a key (a USB HID usage code, page 7 in the upper bits) with modifiers, pressed
// anywhere, runs its handler. On X11 each binding is a passive grab on the root window; on Wayland no client may
// grab keys, so nothing is registered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QString>

namespace tarvolen::hotkeys {

enum class Modifier { alt, capsLock, control, fn, meta, shift };

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  // Forgets every registration and its handler.
  virtual void unregisterAll() = 0;
  // False (and logged) when the binding cannot be had: an unknown key, an fn modifier, a combination another
  // client holds, or no X display.
  virtual bool registerHotKey(const QString& identifier, std::uint32_t usage, const std::vector<Modifier>& modifiers,
                              std::function<void()> onKeyDown) = 0;
};

// The Linux input code of a HID usage (keyboard page), none for a usage without a key here.
std::optional<std::uint32_t> evdevFromHid(std::uint32_t usage);
// The other way round.
std::optional<std::uint32_t> hidFromEvdev(std::uint32_t code);
// X11 numbers keys by their input code plus 8.
inline constexpr std::uint32_t kX11KeycodeOffset = 8;

// The service for the running desktop: X11 (platform xcb) or the logging stand-in of Wayland and the rest.
std::unique_ptr<GlobalHotkeys> makeGlobalHotkeys(std::function<void(const QString&)> log);

}  // namespace tarvolen::hotkeys
