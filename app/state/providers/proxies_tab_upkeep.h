// The proxies page's tab upkeep: follows the tab names and current group name, keeps one tab controller for the
// current names and, after the next frame, stores the selected tab's group as the current profile's group.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/state/container/container.h"
#include "app/state/providers/proxies_view.h"

namespace tarvolen::state {

// The selection of a row of tabs.
class TabController {
 public:
  static constexpr int kNoTab = -1;
  TabController(int length, int initialIndex) : length_(length), index_(initialIndex) {}

  int length() const { return length_; }
  int index() const { return index_; }
  // The user (or the upkeep) selects a tab; the listener hears every change.
  void animateTo(int index);
  void setListener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  int length_;
  int index_;
  std::function<void()> listener_;
};

class ProxiesTabUpkeep {
 public:
  // Registers on `container`; the frame hook is the state's view platform.
  explicit ProxiesTabUpkeep(ProviderContainer& container);
  ~ProxiesTabUpkeep();
  ProxiesTabUpkeep(const ProxiesTabUpkeep&) = delete;
  ProxiesTabUpkeep& operator=(const ProxiesTabUpkeep&) = delete;

  // Null while there are no tabs.
  TabController* controller() const { return controller_.get(); }
  // How often a controller was made (for the view's rebuilds).
  int controllersMade() const { return controllersMade_; }

 private:
  void onChange(const ProxiesTabControllerState& previous, const ProxiesTabControllerState& next);
  void disposeController();
  void storeAfterFrame(std::optional<int> index);

  ProviderContainer& container_;
  models::List<std::string> names_;
  std::unique_ptr<TabController> controller_;
  int controllersMade_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  Subscription subscription_;
};

}  // namespace tarvolen::state
