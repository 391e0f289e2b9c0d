// ProviderValue { name: "viewModeProvider" } (a family member: name and arg): `value` is the provider's state in
// its QML form, and valueChanged fires once per change the container announces. With a `path` ("autoLaunch",
// "dns.enable") the value is that one field, and valueChanged fires only when that field changes. An unknown name, an argument
// that does not fit or a failed state leaves `value` undefined and sets `error` (logged once per text).
#pragma once

#include <memory>

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/state/qml/provider_index.h"

namespace tarvolen::state::qml {

class ProviderValue : public QObject, public QQmlParserStatus, private Binding::Sink {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
  Q_PROPERTY(QVariant arg READ arg WRITE setArg NOTIFY argChanged)
  Q_PROPERTY(QString path READ path WRITE setPath NOTIFY pathChanged)
  Q_PROPERTY(QVariant value READ value NOTIFY valueChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)

 public:
  explicit ProviderValue(QObject* parent = nullptr);
  ~ProviderValue() override;

  QString name() const { return name_; }
  void setName(const QString& name);
  QVariant arg() const { return arg_; }
  void setArg(const QVariant& arg);
  QString path() const { return path_; }
  void setPath(const QString& path);
  QVariant value() const;
  QString error() const { return error_; }

  // QQmlParserStatus
  void classBegin() override {}
  void componentComplete() override;

 signals:
  void nameChanged();
  void argChanged();
  void pathChanged();
  void valueChanged();
  void errorChanged();

 private:
  // Binding::Sink
  void stateChanged() override { emit valueChanged(); }
  void rowsReplaced(int, int, int, const std::function<void()>& commit) override { commit(); }

  void rebind();
  QString name_;
  QVariant arg_;
  QString path_;
  QString error_;
  bool complete_ = false;
  std::unique_ptr<Binding> binding_;
};

}  // namespace tarvolen::state::qml
