// How hotkeys read as text: the key-name table (by USB HID usage code), each modifier's physical keys and a
// binding's text ("CTRL SHIFT+A").
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QString>

#include "app/models/settings.h"

namespace tarvolen::ui_kit {

// Fn as the toolkit numbers it (outside the keyboard page).
inline constexpr std::int64_t kFnKey = 0x12;

// The label in the key-name table, "Unknown" for a code without one.
QString hotkeyKeyLabel(std::int64_t usage);
// The physical keys that count as `m`; the first one gives its label.
const std::vector<std::int64_t>& modifierKeys(models::KeyboardModifier m);
// "No HotKey" without a key; else the modifiers' labels joined by spaces and "+", then the key's label.
QString hotkeyBindingText(const models::HotKeyAction& binding);
// "Start/Stop", "Show/Hide", ... (the message "action_" + the action's name).
QString hotkeyActionLabel(models::HotAction action);
// The usage code of the key an X11 key event carries (its native scan code), none for a key not in the table.
std::optional<std::int64_t> usageFromNativeScanCode(std::uint32_t scanCode);

}  // namespace tarvolen::ui_kit
