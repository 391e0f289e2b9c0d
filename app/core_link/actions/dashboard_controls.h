// What the dashboard's connection button and the network-features card's TUN and DNS-hijack-protection switches do
// when operated: each keeps a busy flag so that a second operation while one runs is ignored, and each shows its
// failure as a notice.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>

#include "app/state/container/container.h"
#include "app/state/utils/clock.h"

namespace tarvolen::corelink {
class CoreFailure;
}  // namespace tarvolen::corelink

namespace tarvolen::state {

inline constexpr std::chrono::milliseconds kOptimisticHold{320};

// What the controls call; the defaults of connectDashboardControls are the application's.
struct DashboardControlHooks {
  std::function<QCoro::Task<void>(bool enable)> applyQuickConnection;
  std::function<QCoro::Task<bool>(bool enable)> setTunEnabled;
  // The current profile applied to the core again (forced); throws on failure.
  std::function<QCoro::Task<void>()> setupProfileWithRecovery;
  // Resumes once the current frame has been drawn.
  std::function<QCoro::Task<void>()> frameDrawn;
  std::function<void(const corelink::CoreFailure&)> showCoreFailure;
  std::function<void(const QString&)> showNotice;
};

// The connection button's view state.
class ConnectionButtonState {
 public:
  ConnectionButtonState(Clock& clock, DashboardControlHooks hooks);
  ~ConnectionButtonState();
  ConnectionButtonState(const ConnectionButtonState&) = delete;
  ConnectionButtonState& operator=(const ConnectionButtonState&) = delete;

  // The press: connects when not started, disconnects otherwise; ignored while a switch runs. The button shows
  // the requested state at once and the real one again once the switch takes longer than 320 ms.
  QCoro::Task<void> toggleConnection(bool isStarted);

  bool switching() const { return switching_; }
  bool optimistic() const { return optimistic_; }
  std::optional<bool> pendingTarget() const { return pendingTarget_; }
  // Called on every change of the flags above (the view redraws).
  void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }
  void setMounted(bool mounted) { *mounted_ = mounted; }

 private:
  void changed();

  Clock& clock_;
  DashboardControlHooks hooks_;
  bool switching_ = false;
  bool optimistic_ = false;
  std::optional<bool> pendingTarget_;
  Clock::TimerId optimisticTimer_ = 0;
  std::function<void()> onChanged_;
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);
};

// The network-features card's view state.
class NetworkFeaturesState {
 public:
  NetworkFeaturesState(ProviderContainer& container, DashboardControlHooks hooks);
  ~NetworkFeaturesState();
  NetworkFeaturesState(const NetworkFeaturesState&) = delete;
  NetworkFeaturesState& operator=(const NetworkFeaturesState&) = delete;

  // False at once while a TUN switch of this card runs; a failure is shown (as configApply unless it is a core
  // failure) and gives false.
  QCoro::Task<bool> toggleTunWithFeedback(bool enable);
  // The DNS-hijack protection set and the profile re-applied; when the core refuses, the setting goes back, the
  // profile is applied once more and the first failure shown.
  QCoro::Task<void> applyNetworkOptionChange(bool value);

  bool tunBusy() const { return tunBusy_; }
  bool optionBusy() const { return optionBusy_; }
  void setMounted(bool mounted) { *mounted_ = mounted; }

 private:
  void showFailure(const std::exception_ptr& failure);
  static void setDnsHijackProtection(ProviderContainer& container, bool value);

  ProviderContainer& container_;
  DashboardControlHooks hooks_;
  bool tunBusy_ = false;
  bool optionBusy_ = false;
  std::shared_ptr<bool> mounted_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::state
