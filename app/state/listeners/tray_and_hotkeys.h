// The pieces of the tray and the global hotkeys that the shell's tray controller and hotkey service use, and the
// interface of that hotkey service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QString>

#include "app/models/settings.h"

namespace tarvolen::hotkeys {
class GlobalHotkeys;
}

namespace tarvolen::state {

// The tray's mode check-box items: rule and global, in this order; direct has none.
struct TrayModeItem {
  models::Mode mode;
  bool checked;
};
std::vector<TrayModeItem> trayModeItems(models::Mode current);

// "assets/images/icon/status_1.ico" while not running, whatever the TUN state; status_2 running without TUN;
// status_3 with it.
QString trayIconAssetPath(bool isStart, bool tunEnable);

// The entries that are registered as system-wide hotkeys: a key and at least one modifier.
std::vector<models::HotKeyAction> hotKeysToRegister(const models::List<models::HotKeyAction>& actions);

// The system-wide hotkey service.
class HotKeyService {
 public:
  virtual ~HotKeyService() = default;
  virtual void unregisterAll() = 0;
  // `identifier` is a new random UUID per registration; `onKeyDown` runs the action.
  virtual void registerHotKey(const models::HotKeyAction& action, const QString& identifier,
                              std::function<void()> onKeyDown) = 0;
};

// The desktop's global hotkeys (X11 key grabs; none on Wayland) behind the listener's service.
class PlatformHotKeyService final : public HotKeyService {
 public:
  explicit PlatformHotKeyService(std::unique_ptr<hotkeys::GlobalHotkeys> hotkeys);
  ~PlatformHotKeyService() override;
  void unregisterAll() override;
  void registerHotKey(const models::HotKeyAction& action, const QString& identifier,
                      std::function<void()> onKeyDown) override;

 private:
  std::unique_ptr<hotkeys::GlobalHotkeys> hotkeys_;
};

// The hotkey listener's step: unregister everything, then register each usable entry.
void applyHotKeys(HotKeyService& service, const models::List<models::HotKeyAction>& actions,
                  const std::function<void(models::HotAction)>& run);

}  // namespace tarvolen::state
