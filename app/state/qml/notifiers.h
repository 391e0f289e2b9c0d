// Notifiers: the notifier operations screens call, one Q_INVOKABLE each. An operation that waits runs as a task
// whose failure shows as a notice (GlobalAppState::runWithErrorReport); `finished` tells its end.
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tarvolen::state::qml {

class Notifiers : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // The one instance, owned by C++ for the whole run.
  static Notifiers& instance();
  static Notifiers* create(QQmlEngine*, QJSEngine*);

  // The page shown by the root frame's router; false for a label that is none of PageLabel's names.
  Q_INVOKABLE bool setCurrentPageLabel(const QString& label);
  // The search text of a QueryTag ("proxies").
  Q_INVOKABLE bool setQuery(const QString& tag, const QString& text);
  Q_INVOKABLE void setCurrentGroupName(const QString& name);
  // The settings item's change: a copy of the settings state `provider` (appSettingProvider,
  // patchVexloConfigProvider, networkSettingProvider, ...) with the field at `path` (field_path.h; empty: the whole
  // state) replaced by `value`, stored through updateStateIfChanged, so an equal value notifies nobody. False,
  // logged, when the provider is not a settings state, the path names no field or the value does not fit it.
  Q_INVOKABLE bool updateSetting(const QString& provider, const QString& path, const QVariant& value);
  // Fetches the groups from the core, failing (with its notice) when the core lists no proxy node.
  Q_INVOKABLE void updateGroups();

 signals:
  void finished(const QString& operation, bool ok);

 private:
  Notifiers() = default;
};

}  // namespace tarvolen::state::qml
