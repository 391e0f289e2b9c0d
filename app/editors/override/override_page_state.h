// A profile's override page: its mode (standard, script or custom) and, in custom mode, the counts of its groups
// and custom rules with the quick fill that replaces both by those of the profile's own configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/models/profile.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"
#include "app/editors/override/profile_id_scope.h"
#include "app/editors/override/rule_list_writes.h"

namespace tarvolen::editors {

// In one transaction: the profile's groups replaced by the configuration's in its order (each a new row, whatever id
// it was read with), then its custom rules by the configuration's rules; a failure leaves both as they were and is
// thrown.
QCoro::Task<void> replaceProfileOverrides(std::int64_t profileId, const models::VexloConfig& config);
// After "Existing data will be overwritten after confirmation": the profile's loaded configuration, then the
// replacement. Not confirmed: nothing. The failure goes to the caller.
QCoro::Task<void> quickFillFromConfig(state::ProviderContainer& container, std::int64_t profileId,
                                      std::function<QCoro::Task<bool>(QString)> confirm);

class OverridePageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // A number or its decimal text.
  // An item inside the page: the profile is that of its nearest ProfileIdScope.
  Q_PROPERTY(QQuickItem* context READ context WRITE setContext NOTIFY changed)
  Q_PROPERTY(QString profileId READ profileIdText NOTIFY changed)
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString modeDescription READ modeDescription NOTIFY changed)
  Q_PROPERTY(int groupCount READ groupCount NOTIFY changed)
  Q_PROPERTY(int ruleCount READ ruleCount NOTIFY changed)
  Q_PROPERTY(bool showQuickFill READ showQuickFill NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // Script mode: one map per stored script (id as text, label, selected).
  Q_PROPERTY(QVariantList scripts READ scripts NOTIFY changed)

 public:
  struct Services {
    std::function<QCoro::Task<bool>(QString message)> confirm;
    std::function<void(QString)> showNotice;
  };

  explicit OverridePageState(QObject* parent = nullptr);
  OverridePageState(state::ProviderContainer& container, std::int64_t profileId, Services services,
                    QObject* parent = nullptr);
  ~OverridePageState() override;

  QQuickItem* context() const { return lookup_.context(); }
  void setContext(QQuickItem* item) { lookup_.setContext(item); }
  QString profileIdText() const { return QString::number(profileId_); }
  // The value name of the profile's mode (standard when the profile or its field is absent).
  QString mode() const;
  QString modeDescription() const;
  // -1 until the count has come.
  int groupCount() const;
  int ruleCount() const;
  bool configHasGroups() const;
  bool configHasRules() const;
  bool showQuickFill() const;
  bool busy() const { return busy_; }
  QVariantList scripts() const;
  // The profile's script id, none when it has none.
  std::optional<std::int64_t> scriptId() const;

  // A mode card: the profile's mode becomes `mode` (also the current one); a failed write shows a notice.
  Q_INVOKABLE void setMode(const QString& mode);
  Q_INVOKABLE void quickFill();
  // A script's card: it becomes the profile's script, or the profile's own script tapped again clears it; the mode
  // stays as it is.
  Q_INVOKABLE void toggleScript(const QString& id);

 signals:
  void changed();

 private:
  void bind();
  void takeScopeId(std::int64_t id);
  void changedLater();
  void updateProfile(std::function<models::Profile(const models::Profile&)> transform);

  state::ProviderContainer* container_ = nullptr;
  std::int64_t profileId_ = -1;
  ProfileIdLookup lookup_{[this](std::int64_t id) { takeScopeId(id); }};
  Services services_;
  bool busy_ = false;
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
