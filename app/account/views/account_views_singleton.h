// AccountViews in QML: what the shared account views compute in C++ (the tile grid, the flattened panel texts)
// and the confirm-then-open of outside links.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tarvolen::account {

class AccountViewsSingleton : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(AccountViews)
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE int tileColumns(double width) const;
  Q_INVOKABLE double tileWidth(double width) const;
  Q_INVOKABLE double runSpacing(double spacing) const;
  // The panel's HTML (an error text, a detail) as plain text.
  Q_INVOKABLE QString plainText(const QString& text) const;
  Q_INVOKABLE void openExternalLink(const QString& url) const;
  // The exhaustion prompt's "reset" or "renew" press, in the application log.
  Q_INVOKABLE void logTrafficPromptAction(const QString& action) const;
  // Cents as the current configuration's money text.
  Q_INVOKABLE QString money(double cents) const;
};

}  // namespace tarvolen::account
