// A hot key service that records what is registered, for the listener tests. A clear empties `registered`
// only: `ids` and `keyDown` keep every registration in order.
#pragma once

#include <functional>
#include <vector>

#include <QString>

#include "app/state/listeners/tray_and_hotkeys.h"

namespace tarvolen::state::testing {

class RecordingHotKeys final : public HotKeyService {
 public:
  void unregisterAll() override {
    ++clears;
    registered.clear();
  }
  void registerHotKey(const models::HotKeyAction& action, const QString& identifier,
                      std::function<void()> onKeyDown) override {
    registered.push_back(action.action);
    ids.push_back(identifier);
    keyDown.push_back(std::move(onKeyDown));
  }
  int clears = 0;
  std::vector<models::HotAction> registered;
  std::vector<QString> ids;
  std::vector<std::function<void()>> keyDown;
};

}  // namespace tarvolen::state::testing
