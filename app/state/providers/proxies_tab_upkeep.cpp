/*
 * Replaces the tab controller when the tab names change and writes the selected name back as the
 * current group. Both a new controller and a later tab change lead to storeAfterFrame. The write
 * waits for the frame hook, and checks the selection against the names held by then.
 */
#include "app/state/providers/proxies_tab_upkeep.h"

#include "app/state/providers/actions.h"

namespace tarvolen::state {

void TabController::animateTo(int index) {
  if (index == index_) return;
  index_ = index;
  if (listener_) listener_();
}

ProxiesTabUpkeep::ProxiesTabUpkeep(ProviderContainer& container) : container_(container) {
  subscription_ = container.listen<ProxiesTabControllerState>(
      proxiesTabControllerStateProvider,
      [this](const ProxiesTabControllerState& previous, const ProxiesTabControllerState& next) {
        onChange(previous, next);
      });
  // Sets up the names already present; if there are none, no controller is made.
  onChange(ProxiesTabControllerState{}, container.read(proxiesTabControllerStateProvider));
}

// Clearing the flag turns waiting frame callbacks into no-ops. The subscription closes before the
// controller goes, so no change can make a new one.
ProxiesTabUpkeep::~ProxiesTabUpkeep() {
  *alive_ = false;
  subscription_.close();
  disposeController();
}

void ProxiesTabUpkeep::onChange(const ProxiesTabControllerState& previous, const ProxiesTabControllerState& next) {
  // The current name alone changing rebuilds nothing: the tabs already show it.
  if (previous.first == next.first) return;
  disposeController();
  names_ = next.first;
  // Stays at the first tab when the current name is missing or not among the names.
  int index = 0;
  if (next.second)
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == *next.second) {
        index = static_cast<int>(i);
        break;
      }
  if (names_.isEmpty()) return;
  controller_ = std::make_unique<TabController>(static_cast<int>(names_.size()), index);
  ++controllersMade_;
  controller_->setListener([this] { storeAfterFrame(std::nullopt); });
  storeAfterFrame(index);
}

void ProxiesTabUpkeep::disposeController() {
  if (!controller_) return;
  controller_->setListener(nullptr);
  controller_.reset();
}

void ProxiesTabUpkeep::storeAfterFrame(std::optional<int> index) {
  std::weak_ptr<bool> alive = alive_;
  viewPlatform().afterNextFrame([this, alive, index] {
    auto a = alive.lock();
    if (!a || !*a) return;
    // Without a fixed index the tab is read only now, so two changes before the frame both store
    // the later one.
    int i = index ? *index : (controller_ ? controller_->index() : TabController::kNoTab);
    if (i < 0 || static_cast<std::size_t>(i) >= names_.size()) return;
    container_.notifier(proxiesActionProvider)->setCurrentGroupName(names_[static_cast<std::size_t>(i)]);
  });
}

}  // namespace tarvolen::state
