// The About page: the service's display name (the package name when it is blank), the build's version and
// "Check for updates".
#pragma once

#include <functional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/account/panel_records.h"
#include "app/state/container/container.h"

namespace tarvolen::account {

// The trimmed display name, else the package name.
QString aboutDisplayName(const ServiceConfig& config, const QString& packageName);
// "v" and the version.
QString aboutVersionText(const QString& version);

class AboutPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString name READ name NOTIFY changed)
  Q_PROPERTY(QString versionText READ versionText CONSTANT)

 public:
  explicit AboutPageState(QObject* parent = nullptr);
  // `check` defaults to the update check the start-up installed.
  AboutPageState(state::ProviderContainer* container, std::function<QCoro::Task<void>()> check,
                 QObject* parent = nullptr);

  QString name() const;
  QString versionText() const;
  Q_INVOKABLE void checkForUpdates();

 signals:
  void changed();

 private:
  void bind();

  state::ProviderContainer* container_ = nullptr;
  std::function<QCoro::Task<void>()> check_;
  state::Subscription subscription_;
};

}  // namespace tarvolen::account
