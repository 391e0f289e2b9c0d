// DashboardPageState: the dashboard page's state. It holds the busy flags of the page's actions (restart,
// sync, renew), the core status chip's texts, the header's sync button, whether the "No plan yet" card replaces
// the connection card, and the plan summary and plan buttons of the connection card, all from the panel session
// and the core status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/account/panel_actions.h"
#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::state {
class Clock;
}

namespace tarvolen::screens::dashboard {

class DashboardPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Narrower than 600 px: the compact header.
  Q_PROPERTY(bool compact READ compact WRITE setCompact NOTIFY changed)
  Q_PROPERTY(bool restarting READ restarting NOTIFY changed)
  Q_PROPERTY(bool syncing READ syncing NOTIFY changed)
  Q_PROPERTY(bool renewing READ renewing NOTIFY changed)
  Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
  Q_PROPERTY(QString version READ version CONSTANT)
  Q_PROPERTY(QString chipStatusText READ chipStatusText NOTIFY changed)
  // "error", "connected" or "connecting": the status colour.
  Q_PROPERTY(QString chipStatusKind READ chipStatusKind NOTIFY changed)
  Q_PROPERTY(bool attention READ attention NOTIFY changed)
  Q_PROPERTY(QString chipTooltip READ chipTooltip NOTIFY changed)
  Q_PROPERTY(QString syncLabel READ syncLabel NOTIFY changed)
  Q_PROPERTY(QString syncTooltip READ syncTooltip NOTIFY changed)
  Q_PROPERTY(bool syncEnabled READ syncEnabled NOTIFY changed)
  Q_PROPERTY(bool hasPanelState READ hasPanelState NOTIFY changed)
  Q_PROPERTY(bool showNoPlanCard READ showNoPlanCard NOTIFY changed)
  // The subscription section's status row: loading or failed; empty when ready.
  Q_PROPERTY(QString sectionStatusText READ sectionStatusText NOTIFY changed)
  Q_PROPERTY(bool sectionFailed READ sectionFailed NOTIFY changed)
  Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
  Q_PROPERTY(QString renewLabel READ renewLabel NOTIFY changed)
  Q_PROPERTY(bool renewEnabled READ renewEnabled NOTIFY changed)
  Q_PROPERTY(bool trafficExhausted READ trafficExhausted NOTIFY changed)
  Q_PROPERTY(bool hasResetOffer READ hasResetOffer NOTIFY changed)
  Q_PROPERTY(QString expiresText READ expiresText NOTIFY changed)
  Q_PROPERTY(QString usedText READ usedText NOTIFY changed)
  Q_PROPERTY(double usageRatio READ usageRatio NOTIFY changed)
  Q_PROPERTY(bool usageWarning READ usageWarning NOTIFY changed)
  Q_PROPERTY(QString percentText READ percentText NOTIFY changed)
  Q_PROPERTY(QString countdownText READ countdownText NOTIFY changed)
  Q_PROPERTY(bool countdownUrgent READ countdownUrgent NOTIFY changed)

 public:
  using Restart = std::function<QCoro::Task<void>()>;

  explicit DashboardPageState(QObject* parent = nullptr);
  // A test's container, clock and core restart (none: the core action notifier's restartCore); the page shows
  // the restart's outcome as a notice.
  DashboardPageState(state::ProviderContainer& container, state::Clock& clock, Restart restart = {},
                     QObject* parent = nullptr);
  ~DashboardPageState() override;

  bool compact() const { return compact_; }
  void setCompact(bool on);
  bool restarting() const { return restarting_; }
  bool syncing() const { return syncing_; }
  bool renewing() const { return renewal_.renewing(); }
  QString displayName() const { return displayName_; }
  QString version() const;
  QString chipStatusText() const;
  QString chipStatusKind() const;
  bool attention() const;
  QString chipTooltip() const;
  QString syncLabel() const;
  QString syncTooltip() const;
  bool syncEnabled() const;
  bool hasPanelState() const { return panel_.has_value(); }
  bool showNoPlanCard() const;
  QString sectionStatusText() const;
  bool sectionFailed() const;
  bool signedIn() const;
  QString renewLabel() const;
  bool renewEnabled() const;
  bool trafficExhausted() const;
  bool hasResetOffer() const;
  QString expiresText() const;
  QString usedText() const;
  double usageRatio() const;
  bool usageWarning() const;
  QString percentText() const;
  QString countdownText() const;
  bool countdownUrgent() const;

  // The chip: one core restart at a time, its outcome as a notice.
  Q_INVOKABLE void restart();
  Q_INVOKABLE void sync();
  Q_INVOKABLE void renew();
  Q_INVOKABLE void resetTraffic();
  // The main navigation turns to the plans page.
  Q_INVOKABLE void showPlansPage();
  // Recomputes the time-dependent texts (the countdown has no timer of its own).
  Q_INVOKABLE void refresh() { rebuild(); }

  QCoro::Task<void> restartCoreWithNotice();
  QCoro::Task<void> syncSubscriptionNow();
  QCoro::Task<void> renewCurrentPlan();

 signals:
  void changed();

 private:
  void bind();
  void rebuild();
  bool subscriptionReady() const;

  state::ProviderContainer* container_ = nullptr;
  state::Clock* clock_ = nullptr;
  Restart restart_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};

  bool compact_ = false;
  bool restarting_ = false;
  bool syncing_ = false;
  account::PlanRenewal renewal_;
  QString displayName_;
  int coreStatus_ = 0;
  std::optional<account::PanelState> panel_;
  bool hasStoredSession_ = false;
  QDateTime now_;
};

}  // namespace tarvolen::screens::dashboard
