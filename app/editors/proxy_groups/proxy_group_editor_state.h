// The group editor's sheet: the edited group in a scope of its own (proxyGroupProvider starts as the group given),
// the snapshot taken after the first frame, the form's rows as C++ states, the save and the close with the
// unsaved-changes question, the delete under the stored name, and the member pickers' pending marks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/editors/proxy_groups/proxy_group_fields.h"
#include "app/models/profile.h"
#include "app/state/container/container.h"

namespace tarvolen::state {
class KeyedDebouncer;
}  // namespace tarvolen::state

namespace tarvolen::editors {

struct ProxyGroupEditorServices {
  // The standard confirmation (true only for Confirm); `cancel` false shows Confirm alone.
  std::function<QCoro::Task<bool>(QString message, bool cancel)> confirm;
  // The option picker of the five types; none when nothing was picked.
  std::function<QCoro::Task<std::optional<models::GroupType>>(models::GroupType current)> chooseType;
  std::function<void(QString)> showNotice;
  // The pickers' debouncer (the application's by default).
  state::KeyedDebouncer* debouncer = nullptr;
};

class ProxyGroupEditorState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the groups page")
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(bool isNew READ isNew CONSTANT)
  Q_PROPERTY(QVariantList sections READ sections NOTIFY changed)
  // The sections as they stand when the sheet opens: the form's rows are made once from them (a row made again
  // would lose its field's focus), and read their current state from `values`.
  Q_PROPERTY(QVariantList layout READ layout CONSTANT)
  // The rows of `sections` by key.
  Q_PROPERTY(QVariantMap values READ values NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  ProxyGroupEditorState(state::ProviderContainer& root, std::int64_t profileId, models::ProxyGroup group,
                        ProxyGroupEditorServices services = {}, QObject* parent = nullptr);
  ~ProxyGroupEditorState() override;

  state::ProviderContainer& scope() { return *scope_; }
  std::int64_t profileId() const { return profileId_; }
  state::KeyedDebouncer& debouncer() const;
  models::ProxyGroup group() const;
  const std::optional<models::ProxyGroup>& snapshot() const { return snapshot_; }
  bool changedSinceSnapshot() const;
  // Every write of the form and the pickers: replaces the edited group when the result differs.
  void updateGroup(const std::function<models::ProxyGroup(const models::ProxyGroup&)>& transform);

  QString title() const;
  bool isNew() const { return initial_.id == -1; }
  bool busy() const { return busy_; }
  // One map per section: key, title, rows (maps with key, label, kind "text"/"number"/"switch"/"value"/"picker"/
  // "action", value, hint, limit, on, status, count, invalid, invalidText).
  QVariantList sections() const;
  QVariantList layout() const { return layout_; }
  QVariantMap values() const;

  // Once, after the sheet's first frame.
  Q_INVOKABLE void takeSnapshot();
  Q_INVOKABLE void setText(const QString& key, const QString& text);
  Q_INVOKABLE void setNumber(const QString& key, const QString& text);
  Q_INVOKABLE void toggle(const QString& key);
  Q_INVOKABLE void chooseType();
  // The icon page's result; an undefined or null value (left another way) changes nothing.
  Q_INVOKABLE void setIcon(const QVariant& result);
  Q_INVOKABLE QString iconText() const { return QString::fromStdString(group().icon.value_or("")); }

  // The check button and the name's submit: saved → closeRequested.
  Q_INVOKABLE void saveAndClose();
  // Back on the form or an outside tap on it: unchanged → closeRequested at once; else the question.
  Q_INVOKABLE void requestClose();
  // An outside tap while a picker page is open: asks first, then as requestClose.
  Q_INVOKABLE void confirmExitThenClose();
  Q_INVOKABLE void deleteGroup();

  // True when the group went to the store; false after a message.
  QCoro::Task<bool> saveProxyGroupDraft();
  // Completes with true once the sheet is to close.
  QCoro::Task<bool> closeProxyGroupEditor();
  QCoro::Task<bool> deleteProxyGroup();

 signals:
  void changed();
  void busyChanged();
  void closeRequested();

 private:
  template <class Make>
  void run(Make make);
  // Announced from the event loop: a watcher that reads the rows at once would read states still being made.
  void changedLater();
  bool changePending_ = false;

  std::unique_ptr<state::ProviderContainer> scope_;
  std::int64_t profileId_;
  models::ProxyGroup initial_;
  ProxyGroupEditorServices services_;
  std::optional<models::ProxyGroup> snapshot_;
  QVariantList layout_;
  bool busy_ = false;
  // Reading the rows may make validity states that report back; those reports are no change of the rows.
  mutable bool computing_ = false;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvolen::editors
