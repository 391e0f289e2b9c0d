// The tools page's state: the pair (locale, developer mode) it rebuilds on, and the loopback tool's entry.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/state/container/container.h"

namespace tarvolen::settings {

class ToolsPageState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool developerMode READ developerMode NOTIFY changed)
  Q_PROPERTY(QString locale READ locale NOTIFY changed)
  Q_PROPERTY(bool loopbackAvailable READ loopbackAvailable CONSTANT)

 public:
  explicit ToolsPageState(QObject* parent = nullptr);
  bool developerMode() const;
  QString locale() const;
  bool loopbackAvailable() const;
  Q_INVOKABLE void openLoopbackTool();
  // The notice of an entry whose page is not there yet.
  Q_INVOKABLE void notSupported();

 signals:
  void changed();

 private:
  state::ProviderContainer* container_ = nullptr;
  state::Subscription subscription_;
};

}  // namespace tarvolen::settings
