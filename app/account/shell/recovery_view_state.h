// SessionRecoveryViewState: the recovery view after a stored sign-in could not be read. Retry reads it again;
// "Sign in again", once confirmed, forgets it for this run. One action at a time; a failure shows the failure line.
#pragma once

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include "app/state/container/container.h"

namespace tarvolen::account {

class SessionRecoveryViewState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)

 public:
  using Action = std::function<QCoro::Task<void>()>;
  struct Hooks {
    Action onRetry;        // default retryPanelSession
    Action onSignInAgain;  // default recoverPanelSession
    // The "Sign in again" confirmation; true goes on. Default: the standard confirmation dialog.
    std::function<QCoro::Task<bool>()> confirm;
  };

  explicit SessionRecoveryViewState(QObject* parent = nullptr);
  SessionRecoveryViewState(state::ProviderContainer& container, Hooks hooks, QObject* parent = nullptr);
  ~SessionRecoveryViewState() override;

  bool busy() const { return busy_; }
  bool failed() const { return failed_; }

  Q_INVOKABLE void retry();
  Q_INVOKABLE void signInAgain();
  QCoro::Task<void> runWithBusyFlag(Action action);
  QCoro::Task<void> confirmSessionRecoveryLogin();

 signals:
  void changed();

 private:
  void fillDefaults();

  state::ProviderContainer* container_ = nullptr;
  Hooks hooks_;
  bool busy_ = false;
  bool failed_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::account
