// The account shell's gate: from the panel session and whether a sign-in is stored, what stands in the window —
// the shell, the sign-in page (with what it is fed), the recovery view or a blank surface.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"
#include "app/state/container/async_value.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

enum class GateView { shell, signIn, recovery, blank };

// The sign-in page's inputs. `retry` is reloadServiceConfigAndSession when set.
struct SignInInputs {
  GuestConfig guestConfig;
  bool loading = false;
  bool unavailable = false;
  QString failureReason;
  bool retry = false;
  friend bool operator==(const SignInInputs&, const SignInInputs&) = default;
};

struct GateDecision {
  GateView view = GateView::blank;
  SignInInputs signIn;  // for GateView::signIn
};

GateDecision decideAuthGate(const state::AsyncValue<PanelState>& session, const state::AsyncValue<bool>& stored);

// The forced refresh of the remote service configuration that the sign-in page's Retry runs first; the start-up
// installs it (none: the session providers alone are made again).
void setServiceConfigRefresh(std::function<QCoro::Task<void>()> refresh);
QCoro::Task<void> reloadPanelSessionWithConfig(state::ProviderContainer& container);

class AuthGateState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "shell", "signIn", "recovery" or "blank".
  Q_PROPERTY(QString view READ view NOTIFY changed)

 public:
  explicit AuthGateState(QObject* parent = nullptr);
  explicit AuthGateState(state::ProviderContainer& container, QObject* parent = nullptr);

  QString view() const;
  const GateDecision& decision() const { return decision_; }
  state::ProviderContainer* container() const { return container_; }

 signals:
  void changed();

 private:
  void bind();
  void rebuild();

  state::ProviderContainer* container_ = nullptr;
  GateDecision decision_;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
};

}  // namespace tarvolen::account
