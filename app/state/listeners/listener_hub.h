// The long-lived listeners that keep the running system in step with the application state: settings saves, IP
// checks, group refreshes, the on-demand stop and restart on excluded Wi-Fi networks, the profile switch, the
// core's live update and the reconnect cancel; the hotkey listener; and the launch-at-login listener.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/models/core_link.h"
#include "app/models/settings.h"
#include "app/state/container/container.h"
#include "app/state/listeners/listener_actions.h"

namespace tarvolen::state {

class AppLogger;
class Clock;
class HotKeyService;
class KeyedDebouncer;

class ListenerHub {
 public:
  ListenerHub(ProviderContainer& container, ListenerActions& actions, KeyedDebouncer& debouncer, Clock& clock,
              AppLogger& logger);
  ~ListenerHub();
  ListenerHub(const ListenerHub&) = delete;
  ListenerHub& operator=(const ListenerHub&) = delete;

  std::uint64_t generation() const { return generation_; }

 private:
  struct Link;
  void onSuspendChanged();
  QCoro::Task<void> runTransition(std::uint64_t g, std::shared_ptr<Link> previous, std::shared_ptr<Link> mine);
  QCoro::Task<std::optional<std::string>> transition(std::uint64_t g);
  void onProfileSwitched();
  void onUpdateParams(const std::optional<models::UpdateParams>& previous, const models::UpdateParams& next);

  ProviderContainer& container_;
  ListenerActions& actions_;
  KeyedDebouncer& debouncer_;
  Clock& clock_;
  AppLogger& logger_;
  std::shared_ptr<bool> alive_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Link> lastTransition_;
  std::vector<Subscription> subscriptions_;
};

// Registers the global hotkeys at once and again whenever the list of hotkey actions changes.
class HotKeyListener {
 public:
  HotKeyListener(ProviderContainer& container, HotKeyService& service,
                 std::function<void(models::HotAction)> run);
  HotKeyListener(const HotKeyListener&) = delete;
  HotKeyListener& operator=(const HotKeyListener&) = delete;

 private:
  HotKeyService& service_;
  std::function<void(models::HotAction)> run_;
  Subscription subscription_;
};

// Keeps launch at login in step with the autoLaunch setting, through the debouncer (key autoLaunch, 600 ms); a
// settled value equal to the one last applied changes nothing.
class AutoLaunchListener {
 public:
  AutoLaunchListener(ProviderContainer& container, KeyedDebouncer& debouncer,
                     std::function<void(bool enabled)> setAutoLaunch);
  ~AutoLaunchListener();
  AutoLaunchListener(const AutoLaunchListener&) = delete;
  AutoLaunchListener& operator=(const AutoLaunchListener&) = delete;

 private:
  KeyedDebouncer& debouncer_;
  std::function<void(bool)> setAutoLaunch_;
  // The value launch at login was last set to (the start-up sets it to the stored one).
  bool applied_;
  Subscription subscription_;
};

// Whether a live update with these parameters must restart the core: the mode changed while a usable exit
// proxy is on. Nothing at all is sent when only the TUN switch differs.
enum class LiveUpdate { none, update, restart };
LiveUpdate liveUpdateFor(const std::optional<models::UpdateParams>& previous, const models::UpdateParams& next,
                         const models::NetworkProps& network);

}  // namespace tarvolen::state
