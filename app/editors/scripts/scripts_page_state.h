// The scripts page's state: the stored scripts as rows, the selected script (the profile's script, or a
// selection kept under the page's own key), the busy flag that turns the buttons off, the back rule and the
// script-name check. The script operations themselves come through one interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/models/profile.h"
#include "app/state/container/container.h"

namespace tarvolen::editors {

class ScriptsPageState;

// What the page's buttons start; implemented by the script editing actions. `page` is the page that started it
// (its busy guard and selection), null once it is gone.
class ScriptsPageActions {
 public:
  virtual ~ScriptsPageActions() = default;
  // The code editor for the script (none: a new one); `profileId` is the page's profile.
  virtual QCoro::Task<void> openScriptEditor(std::optional<std::int64_t> scriptId,
                                             std::optional<std::int64_t> profileId,
                                             QPointer<ScriptsPageState> page) = 0;
  virtual QCoro::Task<void> confirmDeleteScript(std::int64_t scriptId, std::optional<std::int64_t> profileId,
                                                QPointer<ScriptsPageState> page) = 0;
  // The profile's script mode with this script, or back to standard when it already is.
  virtual QCoro::Task<void> toggleProfileScript(std::int64_t profileId, std::int64_t scriptId) = 0;
  virtual void showNotice(const QString& text) = 0;
};

void setAppScriptsPageActions(ScriptsPageActions* actions);
ScriptsPageActions* appScriptsPageActions();

// The name dialog's check: empty → "Name cannot be empty"; another script's name (`hasScriptNamed` of the
// scripts notifier) → "Current Name already exists" (the script's own label is allowed); exact comparison.
std::optional<QString> scriptNameValidator(const QString& text, const std::optional<QString>& ownLabel,
                                           const std::function<bool(const std::string&)>& hasScriptNamed);

class ScriptsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariant profileId READ profileIdValue WRITE setProfileIdValue NOTIFY changed)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  Q_PROPERTY(QVariantList scripts READ scriptRows NOTIFY changed)
  Q_PROPERTY(bool hasScripts READ hasScripts NOTIFY changed)
  Q_PROPERTY(bool hasSelection READ hasSelection NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString pageKey READ pageKey CONSTANT)

 public:
  explicit ScriptsPageState(QObject* parent = nullptr);
  ScriptsPageState(state::ProviderContainer& container, ScriptsPageActions* actions, QObject* parent = nullptr);
  ~ScriptsPageState() override;

  QVariant profileIdValue() const { return profileId_ ? QVariant(QString::number(*profileId_)) : QVariant(); }
  void setProfileIdValue(const QVariant& id);
  QString title() const;
  QString emptyText() const;
  QVariantList scriptRows() const;
  bool hasScripts() const { return !scripts_.empty(); }
  std::optional<std::int64_t> selectedId() const;
  bool hasSelection() const { return selectedId().has_value(); }
  bool busy() const { return busy_; }
  void setBusy(bool on);
  QString pageKey() const { return pageKey_; }
  const std::vector<models::Script>& scripts() const { return scripts_; }

  // The page's guard: false at once while busy; otherwise busy while `action` runs, then true, or, when it
  // failed, the notice "The configuration could not be applied. Please try again later." and false. A page that
  // is gone meanwhile is not touched.
  static QCoro::Task<bool> runWithBusyState(QPointer<ScriptsPageState> page, std::function<QCoro::Task<void>()> action);
  // The selection kept under the page's key goes.
  void clearSelection();

  // A tap on a row: without a profile it selects, or clears when already selected; with one it switches the
  // profile's script while busy.
  Q_INVOKABLE void tap(const QVariant& scriptId);
  Q_INVOKABLE void addScript();
  Q_INVOKABLE void editSelected();
  Q_INVOKABLE void deleteSelected();
  // The back action: false when it only cleared the page's selection (the page stays).
  Q_INVOKABLE bool back();
  Q_INVOKABLE QString validateName(const QString& text, const QVariant& ownLabel) const;

 signals:
  void changed();

 private:
  void bind();
  // `profiles`: the list a profiles listener was handed; reading the provider there would re-enter its build.
  void rebuild(const models::List<models::Profile>* profiles = nullptr);
  ScriptsPageActions* actions() const;
  void setPageSelection(std::optional<std::int64_t> id);

  state::ProviderContainer* container_ = nullptr;
  ScriptsPageActions* actions_ = nullptr;
  std::optional<std::int64_t> profileId_;
  QString pageKey_;
  std::vector<models::Script> scripts_;
  std::optional<std::int64_t> profileScriptId_;
  bool busy_ = false;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
