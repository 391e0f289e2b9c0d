/*
 * Holds the tray's choice of mode items and icon, and the path from the configured hotkeys to the
 * desktop. applyHotKeys clears the service, filters the entries and registers each with a
 * callback; PlatformHotKeyService translates the modifiers and passes the entry on.
 */
#include "app/state/listeners/tray_and_hotkeys.h"

#include <QUuid>

#include "app/state/logger/app_logger.h"
#include "platform/hotkeys/hotkeys.h"

namespace tarvolen::state {

// In direct mode neither item is checked.
std::vector<TrayModeItem> trayModeItems(models::Mode current) {
  std::vector<TrayModeItem> items;
  for (models::Mode m : {models::Mode::rule, models::Mode::global}) items.push_back({m, m == current});
  return items;
}

QString trayIconAssetPath(bool isStart, bool tunEnable) {
  if (!isStart) return QStringLiteral("assets/images/icon/status_1.ico");
  if (!tunEnable) return QStringLiteral("assets/images/icon/status_2.ico");
  return QStringLiteral("assets/images/icon/status_3.ico");
}

std::vector<models::HotKeyAction> hotKeysToRegister(const models::List<models::HotKeyAction>& actions) {
  std::vector<models::HotKeyAction> out;
  for (const auto& a : actions)
    if (a.key && !a.modifiers.isEmpty()) out.push_back(a);
  return out;
}

PlatformHotKeyService::PlatformHotKeyService(std::unique_ptr<hotkeys::GlobalHotkeys> hotkeys)
    : hotkeys_(std::move(hotkeys)) {}

// Defined here, where GlobalHotkeys is a complete type; the header only declares it, and
// unique_ptr cannot delete an incomplete type.
PlatformHotKeyService::~PlatformHotKeyService() = default;

void PlatformHotKeyService::unregisterAll() { hotkeys_->unregisterAll(); }

void PlatformHotKeyService::registerHotKey(const models::HotKeyAction& action, const QString& identifier,
                                           std::function<void()> onKeyDown) {
  // hotKeysToRegister already drops such entries, but a direct caller may not, and the key is
  // dereferenced below.
  if (!action.key) return;
  std::vector<hotkeys::Modifier> modifiers;
  for (models::KeyboardModifier m : action.modifiers) {
    switch (m) {
      case models::KeyboardModifier::alt: modifiers.push_back(hotkeys::Modifier::alt); break;
      case models::KeyboardModifier::capsLock: modifiers.push_back(hotkeys::Modifier::capsLock); break;
      case models::KeyboardModifier::control: modifiers.push_back(hotkeys::Modifier::control); break;
      case models::KeyboardModifier::fn: modifiers.push_back(hotkeys::Modifier::fn); break;
      case models::KeyboardModifier::meta: modifiers.push_back(hotkeys::Modifier::meta); break;
      case models::KeyboardModifier::shift: modifiers.push_back(hotkeys::Modifier::shift); break;
    }
  }
  // A refusal is logged by the service and not reported further.
  (void)hotkeys_->registerHotKey(identifier, std::uint32_t(*action.key), modifiers, std::move(onKeyDown));
}

void applyHotKeys(HotKeyService& service, const models::List<models::HotKeyAction>& actions,
                  const std::function<void(models::HotAction)>& run) {
  // Must come first: the identifiers are made anew each time and not kept, so earlier
  // registrations could not be removed one by one.
  service.unregisterAll();
  for (const auto& a : hotKeysToRegister(actions)) {
    // The callback outlives both this loop's filtered list and the caller's `run`, so it holds
    // copies of the action and of `run`.
    const models::HotAction action = a.action;
    service.registerHotKey(a, QUuid::createUuid().toString(QUuid::WithoutBraces), [run, action] { run(action); });
  }
}

}  // namespace tarvolen::state
