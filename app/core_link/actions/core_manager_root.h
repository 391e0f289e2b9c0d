// The application's root state for the core: it receives the core's events (logs, delays, requests, loaded
// providers, crashes), runs crash recovery through the core action chain, follows the connection switch, and
// serves the app listeners' set-up interface.
#pragma once

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>

#include "app/core_link/core_event_handler.h"
#include "app/core_link/core_recovery.h"
#include "app/state/container/container.h"
#include "app/state/listeners/listener_actions.h"

namespace tarvolen::state {

class Clock;

inline constexpr std::chrono::milliseconds kGroupsRefreshDebounce = std::chrono::seconds(5);

class CoreManagerRoot final : public corelink::CoreManagerHost, public corelink::CoreEventListener {
 public:
  // Registers with `events` and listens to the connection switch until disposed.
  CoreManagerRoot(ProviderContainer& container, corelink::CoreEventHandler& events, Clock& clock);
  ~CoreManagerRoot() override;
  void dispose();

  corelink::CoreManagerState& managerState() { return manager_; }
  // Whether the window is in the foreground (the crash reason is shown only then).
  std::function<bool()> foreground = [] { return true; };

  // corelink::CoreManagerHost
  bool exitBegun() const override;
  models::CoreStatus coreStatus() const override;
  bool isStart() const override;
  bool initialised() const override;
  std::size_t pendingCoreActions() const override;
  bool mounted() const override { return mounted_; }
  bool inForeground() const override { return foreground(); }
  void showNoticeIn(const QString& text) override;
  void showNotice(const QString& text) override;
  QCoro::Task<void> restartCore(bool start, std::function<bool()> isCurrent) override;
  QCoro::Task<bool> stopCore() override;
  // corelink::CrashResetTargets
  void setListenerStarted(bool started) override;
  void setRealTunEnable(bool enabled) override;
  void setRealSystemProxyEnable(bool enabled) override;
  void setCoreStatus(models::CoreStatus status) override;
  // corelink::CoreEventListener
  void onLog(const models::Log& entry) override;
  void onDelay(const models::Delay& delay) override;
  void onRequest(const models::TrackerInfo& request) override;
  void onLoaded(const std::string& providerName) override;
  void onCrash(const std::string& reason) override;
  void setUpdating(const QString& key, bool updating) override;

 private:
  ProviderContainer& container_;
  corelink::CoreEventHandler& events_;
  corelink::CoreManagerState manager_;
  Subscription isStart_;
  bool mounted_ = true;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The app listeners' set-up interface over the set-up notifier, the core client and the root state.
class ConnectListenerActions final : public ListenerActions {
 public:
  ConnectListenerActions(ProviderContainer& container, CoreManagerRoot& root);

  // The shell's debounced update of the core's parameters (`needsRestart`: the whole configuration re-applied), and
  // the store action's delayed save.
  std::function<void(bool needsRestart)> liveUpdate;
  std::function<void()> savePreferences;
  // The network detection's IP check (runNetworkDetection with the shell's network access).
  std::function<void()> ipCheck;

  // ListenerActions
  bool isConnectionStarted() const override;
  QCoro::Task<bool> stopListener() override;
  QCoro::Task<std::expected<bool, std::string>> startListener() override;
  void updateRunningCore(bool needsRestart) override;
  void cancelAutoReconnect() override;
  void scheduleSavePreferences() override;
  void applyCurrentProfile() override;
  void runIpCheck() override;

 private:
  ProviderContainer& container_;
  CoreManagerRoot& root_;
};

}  // namespace tarvolen::state
