// FeaturesPanelState: the Features side panel's state: the TUN and campus-mode switches with their busy flags (the
// dashboard controls' handlers), the intranet IP tile, the chain state, whether the "Script" tile shows, and the
// shell sheet of the copy tile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/core_link/actions/dashboard_controls.h"
#include "app/models/enums.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::state {
template <class T>
class OneShot;
}

namespace tarvolen::screens::dashboard {

// The intranet IP tile's value: "No network" for an empty address, none while one is being detected.
std::optional<QString> intranetIpValue(const std::optional<std::string>& localIp);

// The shell's re-read of the local address; installed by the shell.
void setLocalIpRefresh(std::function<QCoro::Task<void>()> refresh);

class FeaturesPanelState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool tunOn READ tunOn NOTIFY changed)
  Q_PROPERTY(bool tunBusy READ tunBusy NOTIFY changed)
  Q_PROPERTY(bool campusOn READ campusOn NOTIFY changed)
  Q_PROPERTY(bool campusBusy READ campusBusy NOTIFY changed)
  Q_PROPERTY(bool chainEnabled READ chainEnabled NOTIFY changed)
  // "" with a chevron when there is no value.
  Q_PROPERTY(QString intranetIp READ intranetIp NOTIFY changed)
  Q_PROPERTY(bool hasIntranetIp READ hasIntranetIp NOTIFY changed)
  Q_PROPERTY(bool hasScript READ hasScript NOTIFY changed)
  // The shells of the sheet in index order.
  Q_PROPERTY(QStringList shellNames READ shellNames CONSTANT)

 public:
  struct Hooks {
    state::DashboardControlHooks controls;
    std::function<QCoro::Task<void>()> refreshTunStatus;
    std::function<QCoro::Task<void>()> refreshLocalIp;
    std::function<QCoro::Task<void>(QString)> setClipboard;
  };

  explicit FeaturesPanelState(QObject* parent = nullptr);
  FeaturesPanelState(state::ProviderContainer& container, Hooks hooks, QObject* parent = nullptr);
  ~FeaturesPanelState() override;

  bool tunOn() const;
  bool tunBusy() const { return features_ && features_->tunBusy(); }
  bool campusOn() const;
  bool campusBusy() const { return features_ && features_->optionBusy(); }
  bool chainEnabled() const;
  QString intranetIp() const { return intranetIpValue(localIp()).value_or(QString()); }
  bool hasIntranetIp() const { return intranetIpValue(localIp()).has_value(); }
  bool hasScript() const;
  QStringList shellNames() const;

  // After the panel's first frame: the TUN state asked again (a query under way is reused).
  Q_INVOKABLE void opened();
  Q_INVOKABLE void toggleTun(bool value);
  Q_INVOKABLE void toggleCampus(bool value);
  Q_INVOKABLE void refreshLocalIp();
  // The copy tile: the sheet is asked for (shellSheetRequested), then chooseShell or dismissShellSheet answers.
  Q_INVOKABLE void copyEnvironment();
  Q_INVOKABLE void chooseShell(int index);
  Q_INVOKABLE void dismissShellSheet();
  // The panel is gone: no flag is touched and no notice shown after this.
  Q_INVOKABLE void closed();

  QCoro::Task<bool> toggleTunWithFeedback(bool value);
  QCoro::Task<void> toggleCampusNetworkMode(bool value);
  QCoro::Task<void> copyProxyEnvCommand();

 signals:
  void changed();
  void shellSheetRequested();

 private:
  void bind();
  std::optional<std::string> localIp() const;

  state::ProviderContainer* container_ = nullptr;
  Hooks hooks_;
  std::unique_ptr<state::NetworkFeaturesState> features_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::shared_ptr<state::OneShot<std::optional<int>>> sheet_;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
};

}  // namespace tarvolen::screens::dashboard
