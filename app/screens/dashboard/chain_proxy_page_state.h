// ChainProxyPageState: the chain-proxy list page's state (its busy flag, the saved chains as rows, the switch) and
// ChainProxyFormState: the entry dialog's form, its validation and its save. Both run the container's chain
// actions and report outcomes as notices.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>

#include "app/models/settings.h"
#include "app/state/container/container.h"
#include "app/state/utils/queued_once.h"

namespace tarvolen::screens::dashboard {

using Notice = std::function<void(const QString&)>;

class ChainProxyPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool chainEnabled READ chainEnabled NOTIFY changed)
  Q_PROPERTY(QString serviceName READ serviceName NOTIFY changed)
  // One map per saved chain, in stored order: id, title, subtitle, selected, status ("" unless selected).
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)

 public:
  explicit ChainProxyPageState(QObject* parent = nullptr);
  ChainProxyPageState(state::ProviderContainer& container, Notice notice, QObject* parent = nullptr);
  ~ChainProxyPageState() override;

  bool busy() const { return busy_; }
  bool chainEnabled() const;
  QString serviceName() const;
  QVariantList rows() const;

  Q_INVOKABLE void select(const QString& id);
  Q_INVOKABLE void remove(const QString& id);
  Q_INVOKABLE void toggle(bool enabled);
  // Asks the view to open the entry dialog for the chain (none: a new one); ignored while busy.
  Q_INVOKABLE void openEditor(const QString& id = {});
  // The dialog closed; a saved chain is announced.
  Q_INVOKABLE void editorClosed(bool saved);

  QCoro::Task<void> runChainProxyChange(std::function<QCoro::Task<void>()> action);
  QCoro::Task<void> toggleChainProxy(bool enabled);

 signals:
  void changed();
  void editorRequested(const QString& id);

 private:
  void bind();
  models::NetworkProps settings() const;

  state::ProviderContainer* container_ = nullptr;
  Notice notice_;
  std::vector<state::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  state::QueuedOnce changedSoon_{this, [this] { emit changed(); }};
  bool busy_ = false;
};

class ChainProxyFormState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The saved chain to edit; "" for a new one. Setting it fills the form.
  Q_PROPERTY(QString editId READ editId WRITE setEditId NOTIFY changed)
  Q_PROPERTY(bool adding READ adding NOTIFY changed)
  Q_PROPERTY(QString entryId READ entryId NOTIFY changed)
  Q_PROPERTY(QString type MEMBER type_ NOTIFY changed)
  Q_PROPERTY(QString name MEMBER name_ NOTIFY changed)
  Q_PROPERTY(QString server MEMBER server_ NOTIFY changed)
  Q_PROPERTY(QString port MEMBER port_ NOTIFY changed)
  Q_PROPERTY(QString username MEMBER username_ NOTIFY changed)
  Q_PROPERTY(QString password MEMBER password_ NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)

 public:
  using Save = std::function<QCoro::Task<void>(models::ChainProxyProfile)>;
  explicit ChainProxyFormState(QObject* parent = nullptr);
  ChainProxyFormState(state::ProviderContainer& container, Save save, QObject* parent = nullptr);
  ~ChainProxyFormState() override;

  QString editId() const { return editId_; }
  void setEditId(const QString& id);
  bool adding() const { return !editing_; }
  QString entryId() const { return entryId_; }
  bool busy() const { return busy_; }
  QString errorText() const { return errorText_; }
  // The form's check: "" when the server and the port are usable, else the refusal's text.
  QString validate() const;

  Q_INVOKABLE void submit();
  QCoro::Task<void> submitChainProxyForm();

 signals:
  void changed();
  // The save went through: the dialog closes with true.
  void saved();

 private:
  void fill(const std::optional<models::ChainProxyProfile>& profile);

  state::ProviderContainer* container_ = nullptr;
  Save save_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QString editId_, entryId_;
  bool editing_ = false;
  QString type_ = QStringLiteral("socks5"), name_, server_, port_, username_, password_;
  bool busy_ = false;
  QString errorText_;
};

}  // namespace tarvolen::screens::dashboard
