/*
 * Chooses what the window shows from two asynchronous values, the panel session and whether a
 * sign-in is stored. decideAuthGate is a pure function of the two; AuthGateState listens to both
 * providers, runs it again after a change and signals QML only when the outcome differs. Without a
 * container nothing is bound and the view stays "blank".
 */
#include "app/account/shell/auth_gate.h"

#include "app/account/api/panel_error.h"
#include "app/account/session/panel_session.h"
#include "app/account/session/session_store.h"
#include "app/state/qml/state_scope.h"

namespace tarvolen::account {

namespace {

bool isRestoreError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const SessionRestoreError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool isPanelError(const std::exception_ptr& error) {
  // Needs an actual error, as rethrowing null is undefined; decideAuthGate calls it only once the
  // session has one.
  try {
    std::rethrow_exception(error);
  } catch (const PanelApiError&) {
    return true;
  } catch (...) {
    return false;
  }
}

GateDecision signIn(SignInInputs inputs) { return {GateView::signIn, std::move(inputs)}; }

}  // namespace

GateDecision decideAuthGate(const state::AsyncValue<PanelState>& session, const state::AsyncValue<bool>& stored) {
  const bool storedTrue = stored.hasData() && stored.valueOrNull() && *stored.valueOrNull();
  // Tested before the value, so an error decides even if the session still holds an earlier state.
  if (session.hasError()) {
    const auto e = session.error();
    if (isRestoreError(e)) return {GateView::recovery, {}};
    // A stored sign-in keeps the shell through transient failures; an expired one does not.
    if (storedTrue && (!isPanelError(e) || !isSessionExpiredError(e))) return {GateView::shell, {}};
    return signIn({GuestConfig{}, false, true, panelErrorText(e), true});
  }
  if (const PanelState* state = session.valueOrNull()) {
    if (state->configured && state->authenticated) return {GateView::shell, {}};
    // The panel answered and only the sign-in is missing, so the page is neither unavailable nor
    // given a retry; an unconfigured panel gets both.
    if (state->configured) return signIn({state->guestConfig, false, false, {}, false});
    return signIn({state->guestConfig, false, true, {}, true});
  }
  // Loading without a value.
  if (stored.hasError() && isRestoreError(stored.error())) return {GateView::recovery, {}};
  // With a sign-in stored, the shell stands while the session loads, so the sign-in page does not
  // flash up at start.
  if (storedTrue) return {GateView::shell, {}};
  if (stored.isLoading()) return {GateView::blank, {}};
  // A stored value of false gives a loading page; a failed lookup gives an unavailable one. Both
  // offer a retry.
  return signIn({GuestConfig{}, !stored.hasError(), stored.hasError(), {}, true});
}

namespace {
std::function<QCoro::Task<void>()>& configRefresh() {
  // Built at first use, so installing the refresh does not depend on the order in which statics
  // are initialised.
  static std::function<QCoro::Task<void>()> f;
  return f;
}
}  // namespace

void setServiceConfigRefresh(std::function<QCoro::Task<void>()> refresh) { configRefresh() = std::move(refresh); }

QCoro::Task<void> reloadPanelSessionWithConfig(state::ProviderContainer& container) {
  co_await reloadServiceConfigAndSession(container, configRefresh());
}

AuthGateState::AuthGateState(QObject* parent) : QObject(parent) {
  container_ = state::qml::stateContainer();
  bind();
}

AuthGateState::AuthGateState(state::ProviderContainer& container, QObject* parent)
    : QObject(parent), container_(&container) {
  bind();
}

QString AuthGateState::view() const {
  switch (decision_.view) {
    case GateView::shell: return QStringLiteral("shell");
    case GateView::signIn: return QStringLiteral("signIn");
    case GateView::recovery: return QStringLiteral("recovery");
    case GateView::blank: break;
  }
  return QStringLiteral("blank");
}

void AuthGateState::bind() {
  if (!container_) return;
  // The listeners only ask for a rebuild; rebuild() then reads both providers itself, so a
  // decision never rests on a value passed to a callback.
  auto again = [this](const auto&, const auto&) { rebuildSoon_.request(); };
  subscriptions_.push_back(container_->listen<state::AsyncValue<PanelState>>(panelSessionProvider, again));
  subscriptions_.push_back(container_->listen<state::AsyncValue<bool>>(hasPanelSessionProvider, again));
  rebuild();
}

void AuthGateState::rebuild() {
  if (!container_) return;
  GateDecision next =
      decideAuthGate(container_->read(panelSessionProvider), container_->read(hasPanelSessionProvider));
  // Compared before the move empties `next`. The inputs count too: a sign-in page going from
  // loading to unavailable signals although the view's name stays the same.
  const bool same = next.view == decision_.view && next.signIn == decision_.signIn;
  decision_ = std::move(next);
  if (!same) emit changed();
}

}  // namespace tarvolen::account
