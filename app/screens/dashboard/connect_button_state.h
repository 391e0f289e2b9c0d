// ConnectButtonState: the connection card's state. It shows whether the connection runs (an active connection
// with the system-proxy setting on), runs the toggle with its pending and progress-ring flags, and derives the
// card's texts: the status line, the button's label and second line, the node summary, the routing-mode switch
// and the traffic row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/core_link/actions/dashboard_controls.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::state {
class Clock;
}

namespace tarvolen::screens::dashboard {

// Switches the connection on or off: the shell's quick connection (connection, system proxy and TUN together).
using ConnectionSwitch = std::function<QCoro::Task<void>(bool enabled)>;
// The switch the card uses when none is given; the shell installs it.
void setConnectionSwitch(ConnectionSwitch fn);
const ConnectionSwitch& connectionSwitch();

// "00:00:00" for none; hours above 99 stay at "99:59:59".
QString elapsedTimeText(std::optional<std::int64_t> ms);

class ConnectButtonState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool running READ running NOTIFY changed)
  Q_PROPERTY(bool pending READ pending NOTIFY changed)
  Q_PROPERTY(bool spinner READ spinner NOTIFY changed)
  Q_PROPERTY(bool displayTarget READ displayTarget NOTIFY changed)
  Q_PROPERTY(bool hasNodes READ hasNodes NOTIFY changed)
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(QString label READ label NOTIFY changed)
  // The elapsed time while running, else the hint while disabled; empty for none.
  Q_PROPERTY(QString secondLine READ secondLine NOTIFY changed)
  Q_PROPERTY(bool showRing READ showRing NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  // "pending", "coreFailed", "connected", "sync" or "notConnected": the icon and its colour.
  Q_PROPERTY(QString statusKind READ statusKind NOTIFY changed)
  Q_PROPERTY(QString nodeText READ nodeText NOTIFY changed)
  // 0 when no delay is shown.
  Q_PROPERTY(int nodeDelay READ nodeDelay NOTIFY changed)
  Q_PROPERTY(int nodeShownDelay READ nodeShownDelay NOTIFY changed)
  Q_PROPERTY(bool globalMode READ globalMode NOTIFY changed)
  Q_PROPERTY(QString speedText READ speedText NOTIFY changed)
  Q_PROPERTY(QString sessionText READ sessionText NOTIFY changed)

 public:
  explicit ConnectButtonState(QObject* parent = nullptr);
  // A test's container, switch and clock.
  ConnectButtonState(state::ProviderContainer& container, ConnectionSwitch toggle, state::Clock& clock,
                     QObject* parent = nullptr);
  ~ConnectButtonState() override;

  bool running() const { return running_; }
  bool pending() const { return button_->switching(); }
  bool spinner() const { return button_->optimistic(); }
  bool displayTarget() const { return button_->pendingTarget().value_or(running_); }
  bool hasNodes() const { return hasNodes_; }
  bool enabled() const;
  QString label() const;
  QString secondLine() const;
  bool showRing() const { return pending() && spinner(); }
  QString statusText() const;
  QString statusKind() const;
  QString nodeText() const { return nodeText_; }
  int nodeDelay() const { return nodeDelay_; }
  int nodeShownDelay() const;
  bool globalMode() const { return globalMode_; }
  QString speedText() const { return speedText_; }
  QString sessionText() const { return sessionText_; }

  // The button: connects when not running, else disconnects; ignored while a toggle runs.
  Q_INVOKABLE void toggle();
  // The routing-mode switch: "global" or "rule".
  Q_INVOKABLE void chooseMode(const QString& mode);
  // The task of the running toggle (tests wait for it).
  QCoro::Task<void> toggleConnection(bool running);

 signals:
  void changed();

 private:
  void makeButton();
  void bind();
  void rebuild();
  QCoro::Task<void> waitForFrame();
  QCoro::Task<void> runSwitch(bool target);

  state::ProviderContainer* container_ = nullptr;
  ConnectionSwitch toggle_;
  state::Clock* clock_ = nullptr;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};

  // The press's busy, ring and shown-target flags.
  std::unique_ptr<state::ConnectionButtonState> button_;

  bool running_ = false;
  bool hasNodes_ = false;
  int coreStatus_ = 0;
  QString elapsed_;
  QString nodeText_;
  int nodeDelay_ = 0;
  bool globalMode_ = false;
  QString speedText_, sessionText_;
};

}  // namespace tarvolen::screens::dashboard
