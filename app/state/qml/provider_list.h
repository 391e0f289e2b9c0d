// ProviderList { name: "profilesProvider" }: a list model over a provider whose state is a list (a list, set,
// bounded list or asynchronous list). Its roles are the element record's fields, plus modelData for the whole
// element; a new state updates the rows between the lists' common head and tail (rows changed, inserted or
// removed), never a reset. Names resolve as for ProviderValue.
#pragma once

#include <memory>

#include <QAbstractListModel>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/state/qml/provider_index.h"

namespace tarvolen::state::qml {

class ProviderList : public QAbstractListModel, public QQmlParserStatus, private Binding::Sink {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QVariant arg READ arg WRITE setArg NOTIFY argChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  explicit ProviderList(QObject* parent = nullptr);
  ~ProviderList() override;

  QString name() const { return name_; }
  void setName(const QString& name);
  QVariant arg() const { return arg_; }
  void setArg(const QVariant& arg);
  int count() const { return rowCount({}); }
  QString error() const { return error_; }
  // One row's elements by role name, for scripts.
  Q_INVOKABLE QVariant get(int row) const;

  // QAbstractItemModel
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // QQmlParserStatus
  void classBegin() override {}
  void componentComplete() override;

 signals:
  void nameChanged();
  void argChanged();
  void countChanged();
  void errorChanged();

 private:
  // Binding::Sink
  void stateChanged() override {}
  void rowsReplaced(int first, int removed, int inserted, const std::function<void()>& commit) override;

  void rebind();
  QString name_;
  QVariant arg_;
  QString error_;
  bool complete_ = false;
  std::unique_ptr<Binding> binding_;
  QHash<int, QByteArray> roles_;
};

}  // namespace tarvolen::state::qml
