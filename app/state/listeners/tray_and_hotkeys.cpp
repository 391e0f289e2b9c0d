#include "app/state/listeners/tray_and_hotkeys.h"

#include <QUuid>

#include "app/state/logger/app_logger.h"

namespace tarvolen::state {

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

void UnsupportedHotKeyService::registerHotKey(const models::HotKeyAction&, const QString&, std::function<void()>) {
  logger_.logAppMessage(QStringLiteral("Global hotkeys are not supported yet"), models::LogLevel::warning);
}

void applyHotKeys(HotKeyService& service, const models::List<models::HotKeyAction>& actions,
                  const std::function<void(models::HotAction)>& run) {
  service.unregisterAll();
  for (const auto& a : hotKeysToRegister(actions)) {
    const models::HotAction action = a.action;
    service.registerHotKey(a, QUuid::createUuid().toString(QUuid::WithoutBraces), [run, action] { run(action); });
  }
}

}  // namespace tarvolen::state
