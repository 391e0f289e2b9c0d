// The message lookup for QML: Messages.text("retry") gives the current locale's text of a key, its English text
// when the locale has none; bindings that read `revision` follow a change of locale.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::ui_kit {

// The lookup behind Messages.text, for the kit's C++ state.
QString uiText(const QString& key, const QStringList& arguments = {});

class MessagesSingleton : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Messages)
  QML_SINGLETON
  Q_PROPERTY(quint64 revision READ revision NOTIFY revisionChanged)

 public:
  using QObject::QObject;
  // By key: the English table's text is the call-site default; a key that no table has shows itself.
  Q_INVOKABLE QString text(const QString& key, const QStringList& arguments = {}) const;
  quint64 revision() const;
  // Called after every load of a locale.
  Q_INVOKABLE void refresh() { emit revisionChanged(); }

 signals:
  void revisionChanged();
};

}  // namespace tarvolen::ui_kit
