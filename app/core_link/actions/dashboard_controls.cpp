/*
 * Runs the dashboard's connection button and network switches as coroutines that may outlast their
 * view. Each operation sets a busy flag, waits for a hook, keeps a thrown failure until the wait
 * is over, and then shows it and clears the flag. A shared mounted flag, copied into each
 * coroutine, tells it after the wait whether the view's members may still be used.
 */
#include "app/core_link/actions/dashboard_controls.h"

#include <exception>
#include <utility>

#include "app/core_link/core_failure.h"
#include "app/l10n/app_localizations.h"
#include "app/state/providers/settings.h"

namespace tarvolen::state {

using corelink::CoreFailure;

ConnectionButtonState::ConnectionButtonState(Clock& clock, DashboardControlHooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

ConnectionButtonState::~ConnectionButtonState() {
  *mounted_ = false;
  // Zero means that no timer is pending.
  if (optimisticTimer_ != 0) clock_.cancelTimer(optimisticTimer_);
}

void ConnectionButtonState::changed() {
  if (onChanged_) onChanged_();
}

QCoro::Task<void> ConnectionButtonState::toggleConnection(bool isStarted) {
  if (switching_) co_return;
  std::shared_ptr<bool> mounted = mounted_;
  const QString failedText = l10n::AppLocalizations().connectionFailed();
  // The notice goes out even when the view closed meanwhile, so it must not be read from it then.
  const auto showNotice = hooks_.showNotice;
  const bool target = !isStarted;
  switching_ = true;
  optimistic_ = true;
  pendingTarget_ = target;
  changed();
  if (optimisticTimer_ != 0) clock_.cancelTimer(optimisticTimer_);
  // With a switch of 900 ms, optimistic_ drops at 320 ms while switching_ and pendingTarget_ stay
  // set until 900 ms. With one of 200 ms the timer is cancelled before it fires.
  optimisticTimer_ = clock_.startTimer(kOptimisticHold, [this, mounted] {
    if (!*mounted) return;
    optimisticTimer_ = 0;
    if (!switching_) return;
    optimistic_ = false;
    changed();
  });
  std::exception_ptr failure;
  try {
    if (hooks_.frameDrawn) co_await hooks_.frameDrawn();
    co_await hooks_.applyQuickConnection(target);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      // Rethrown only to sort by type: a core failure needs the view to be open, any other failure
      // gives the general notice.
      std::rethrow_exception(failure);
    } catch (const CoreFailure& f) {
      if (*mounted && hooks_.showCoreFailure) hooks_.showCoreFailure(f);
    } catch (...) {
      if (showNotice) showNotice(failedText);
    }
  }
  // The flags belong to the view, so a closed one is left untouched.
  if (!*mounted) co_return;
  if (optimisticTimer_ != 0) clock_.cancelTimer(std::exchange(optimisticTimer_, 0));
  switching_ = false;
  optimistic_ = false;
  pendingTarget_.reset();
  changed();
}

NetworkFeaturesState::NetworkFeaturesState(ProviderContainer& container, DashboardControlHooks hooks)
    : container_(container), hooks_(std::move(hooks)) {}

NetworkFeaturesState::~NetworkFeaturesState() { *mounted_ = false; }

void NetworkFeaturesState::showFailure(const std::exception_ptr& failure) {
  if (!hooks_.showCoreFailure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const CoreFailure& f) {
    hooks_.showCoreFailure(f);
  } catch (...) {
    // The hook takes core failures only, so another exception is wrapped with its text.
    hooks_.showCoreFailure(CoreFailure(models::CoreFailureStage::configApply, corelink::errorText(failure)));
  }
}

void NetworkFeaturesState::setDnsHijackProtection(ProviderContainer& container, bool value) {
  container.notifier(networkSettingProvider)->updateStateIfChanged([value](const models::NetworkProps& n) {
    return n.copyWith([value](models::NetworkProps& c) { c.dnsHijackProtection = value; });
  });
}

QCoro::Task<bool> NetworkFeaturesState::toggleTunWithFeedback(bool enable) {
  if (tunBusy_) co_return false;
  std::shared_ptr<bool> mounted = mounted_;
  tunBusy_ = true;
  std::exception_ptr failure;
  bool answer = false;
  try {
    answer = co_await hooks_.setTunEnabled(enable);
  } catch (...) {
    failure = std::current_exception();
  }
  // A closed view shows no failure, but the caller still gets the answer, false if the switch
  // threw.
  if (!*mounted) co_return failure ? false : answer;
  if (failure) showFailure(failure);
  tunBusy_ = false;
  co_return failure ? false : answer;
}

QCoro::Task<void> NetworkFeaturesState::applyNetworkOptionChange(bool value) {
  if (optionBusy_) co_return;
  std::shared_ptr<bool> mounted = mounted_;
  // Kept here: the setting goes back even when the card is gone by then.
  ProviderContainer& container = container_;
  std::function<QCoro::Task<void>()> reapply = hooks_.setupProfileWithRecovery;
  optionBusy_ = true;
  // Read before the change, as the value to return to. Turning the option from false to true with
  // a failing apply sets true, then false again, and applies twice.
  const bool previous = container.read(networkSettingProvider).dnsHijackProtection;
  setDnsHijackProtection(container, value);
  std::exception_ptr failure;
  try {
    co_await reapply();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    setDnsHijackProtection(container, previous);
    try {
      // Awaited outside the first handler, since co_await is not allowed inside a catch block. A
      // second failure is dropped, because the first is the one reported.
      co_await reapply();
    } catch (...) {
    }
    if (*mounted) showFailure(failure);
  }
  if (*mounted) optionBusy_ = false;
}

}  // namespace tarvolen::state
