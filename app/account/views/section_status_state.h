// PanelSectionStatusState: the section status row's state for one section of the panel session (user,
// subscription or plans): nothing while the section is ready, the loading line while it loads, the failure line
// with Retry after a failure.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::account {

// "Account information", "Subscription", "Plans".
QString panelSectionTitle(PanelAccountData section);

struct SectionStatusRow {
  bool shown = false;
  bool loading = false;
  QString message;
};
SectionStatusRow sectionStatusRow(const std::optional<PanelState>& state, PanelAccountData section);

class PanelSectionStatusState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // "user", "subscription" or "plans".
  Q_PROPERTY(QString section READ section WRITE setSection NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString message READ message NOTIFY changed)

 public:
  explicit PanelSectionStatusState(QObject* parent = nullptr);
  PanelSectionStatusState(state::ProviderContainer& container, QObject* parent = nullptr);

  QString section() const;
  void setSection(const QString& name);
  bool shown() const { return row_.shown; }
  bool loading() const { return row_.loading; }
  QString message() const { return row_.message; }
  // refreshPanelSection: the row turns to its loading form at once.
  Q_INVOKABLE void retry();

 signals:
  void changed();

 private:
  void bind();
  void rebuild();

  state::ProviderContainer* container_ = nullptr;
  PanelAccountData section_ = PanelAccountData::subscription;
  SectionStatusRow row_;
  std::vector<state::Subscription> subscriptions_;
  state::QueuedOnce rebuildSoon_{this, [this] { rebuild(); }};
};

}  // namespace tarvolen::account
