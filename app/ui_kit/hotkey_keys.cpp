/*
 * Translates between key codes, modifiers and the text shown for them. Letters, digits and
 * function keys are worked out from the USB HID usage code; other keys are looked up in a static
 * table of code ranges, and a code in neither reads as "Unknown". A binding's text is built from
 * the same labels, taking the first physical key of each modifier. Scan codes from X11 key events
 * are first turned into usage codes, which the rest works on.
 */
#include "app/ui_kit/hotkey_keys.h"

#include <array>

#include <QStringList>

#include "app/l10n/app_localizations.h"
#include "platform/hotkeys/hotkeys.h"

namespace tarvolen::ui_kit {

namespace {

// Both ends belong to the range, so a row needs last - first + 1 labels: 0x70028 to 0x7002c takes
// five. The lookup indexes labels by usage - first without a bounds check.
struct Row {
  std::int64_t first;
  std::int64_t last;
  // One label per code of the range, or a prefix for letters and digits (see hotkeyKeyLabel).
  std::vector<const char*> labels;
};

const std::vector<Row>& table() {
  static const std::vector<Row> rows{
      {0x70028, 0x7002c, {"ENTER", "ESCAPE", "BACKSPACE", "TAB", "SPACE"}},
      {0x7002d, 0x70031, {"-", "=", "[", "]", "\\"}},
      // The apostrophe key reads as a double quote, as it does on the key cap.
      {0x70033, 0x70038, {";", "\"", "`", ",", ".", "/"}},
      {0x70039, 0x70039, {"CAPSLOCK"}},
      {0x7004a, 0x7004e, {"HOME", "PAGEUP", "DELETE", "END", "PAGEDOWN"}},
      {0x7004f, 0x70052, {"\u2192", "\u2190", "\u2193", "\u2191"}},
      {0x700e0, 0x700e3, {"CTRL", "SHIFT", "ALT", "WIN"}},
      {0x700e4, 0x700e7, {"CTRL", "SHIFT", "ALT", "WIN"}},
      {kFnKey, kFnKey, {"FN"}},
  };
  return rows;
}

}  // namespace

QString hotkeyKeyLabel(std::int64_t usage) {
  if (usage >= 0x70004 && usage <= 0x7001d) return QString(QChar(u'A' + int(usage - 0x70004)));
  if (usage >= 0x7001e && usage <= 0x70026) return QString::number(usage - 0x7001e + 1);
  // The 0 key comes after 9 in code order, so the formula above would turn 0x70027 into "10".
  if (usage == 0x70027) return QStringLiteral("0");
  if (usage >= 0x7003a && usage <= 0x70045) return QStringLiteral("F") + QString::number(usage - 0x7003a + 1);
  for (const Row& r : table())
    if (usage >= r.first && usage <= r.last) return QString::fromUtf8(r.labels[std::size_t(usage - r.first)]);
  return QStringLiteral("Unknown");
}

const std::vector<std::int64_t>& modifierKeys(models::KeyboardModifier m) {
  // Indexed by the enum's numeric value, so the rows must stand in the enumerators' order. The
  // assertion below catches a changed count, not a changed order.
  static const std::array<std::vector<std::int64_t>, 6> keys{{
      {0x700e2, 0x700e6},  // alt
      {0x70039},           // capsLock
      {0x700e0, 0x700e4},  // control
      {kFnKey},            // fn
      {0x700e3, 0x700e7},  // meta
      {0x700e1, 0x700e5},  // shift
  }};
  static_assert(models::enumValues<models::KeyboardModifier>().size() == 6);
  return keys[std::size_t(m)];
}

QString hotkeyBindingText(const models::HotKeyAction& binding) {
  if (!binding.key) return l10n::currentAppLocalizations().noHotKey();
  QStringList mods;
  for (models::KeyboardModifier m : binding.modifiers) mods.push_back(hotkeyKeyLabel(modifierKeys(m).front()));
  // A key without modifiers gets no leading plus: the text is then its label alone.
  QString text = mods.isEmpty() ? QString() : mods.join(u' ') + u'+';
  return text + hotkeyKeyLabel(*binding.key);
}

QString hotkeyActionLabel(models::HotAction action) {
  const auto& m = l10n::currentAppLocalizations();
  switch (action) {
    case models::HotAction::start: return m.action_start();
    case models::HotAction::view: return m.action_view();
    case models::HotAction::mode: return m.action_mode();
    case models::HotAction::proxy: return m.action_proxy();
    case models::HotAction::tun: return m.action_tun();
  }
  return {};
}

std::optional<std::int64_t> usageFromNativeScanCode(std::uint32_t scanCode) {
  // The subtraction is unsigned, so a code below the offset would wrap round to a huge number
  // instead of going negative.
  if (scanCode < hotkeys::kX11KeycodeOffset) return std::nullopt;
  auto usage = hotkeys::hidFromEvdev(scanCode - hotkeys::kX11KeycodeOffset);
  if (!usage) return std::nullopt;
  return std::int64_t(*usage);
}

}  // namespace tarvolen::ui_kit
