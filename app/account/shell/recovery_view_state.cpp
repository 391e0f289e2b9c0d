/*
 * Runs the recovery view's two actions behind one busy flag. A retry goes straight to the guarded
 * runner, while signing in again asks for confirmation first and then enters the same runner. Both
 * are coroutines that can outlive the object, so a shared alive flag, cleared by the destructor,
 * is checked after a wait before members are touched.
 */
#include "app/account/shell/recovery_view_state.h"

#include "app/account/session/panel_session.h"
#include "app/l10n/app_localizations.h"
#include "app/state/qml/state_scope.h"
#include "app/ui_kit/app_routes.h"

namespace tarvolen::account {

SessionRecoveryViewState::SessionRecoveryViewState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  fillDefaults();
}

SessionRecoveryViewState::SessionRecoveryViewState(state::ProviderContainer& container, Hooks hooks,
                                                   QObject* parent)
    : QObject(parent), container_(&container), hooks_(std::move(hooks)) {
  fillDefaults();
}

SessionRecoveryViewState::~SessionRecoveryViewState() { *alive_ = false; }

// The default actions capture the container pointer and not this, so a running one does not depend
// on the view. Without a container they finish at once and count as successful.
void SessionRecoveryViewState::fillDefaults() {
  state::ProviderContainer* c = container_;
  if (!hooks_.onRetry)
    hooks_.onRetry = [c]() -> QCoro::Task<void> {
      if (c) co_await retryPanelSession(*c);
    };
  if (!hooks_.onSignInAgain)
    hooks_.onSignInAgain = [c]() -> QCoro::Task<void> {
      if (c) co_await c->notifier(panelSessionProvider)->recoverPanelSession();
    };
  if (!hooks_.confirm)
    hooks_.confirm = []() -> QCoro::Task<bool> {
      const l10n::AppLocalizations m;
      co_return co_await ui_kit::showConfirmDialog(m.sessionRecoveryLoginConfirm(), m.sessionRecoveryLogin(), true,
                                                   nullptr, m.confirm(), m.cancel());
    };
}

void SessionRecoveryViewState::retry() {
  // The task starts at once and runs on after its handle is dropped; dropping it does not cancel
  // the work.
  auto running = runWithBusyFlag(hooks_.onRetry);
  (void)running;
}

void SessionRecoveryViewState::signInAgain() {
  auto running = confirmSessionRecoveryLogin();
  (void)running;
}

QCoro::Task<void> SessionRecoveryViewState::runWithBusyFlag(Action action) {
  if (busy_) co_return;
  busy_ = true;
  failed_ = false;
  emit changed();
  const auto alive = alive_;
  bool ok = true;
  try {
    co_await action();
  } catch (...) {
    // The session's own operations log their failures.
    ok = false;
  }
  if (!*alive) co_return;
  if (!ok) failed_ = true;
  busy_ = false;
  emit changed();
}

QCoro::Task<void> SessionRecoveryViewState::confirmSessionRecoveryLogin() {
  if (busy_) co_return;
  const auto alive = alive_;
  // Copied before the wait, since the members may be gone when the user answers.
  const auto confirm = hooks_.confirm;
  const auto action = hooks_.onSignInAgain;
  const bool go = co_await confirm();
  if (!*alive || !go) co_return;
  co_await runWithBusyFlag(action);
}

}  // namespace tarvolen::account
