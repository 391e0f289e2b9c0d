// The router's table: page key (a PageLabel name) -> the page component's URL, filled from the screen modules'
// registrations. PageTable.page(key) in QML; a key without a page gives an empty URL and is logged once.
#pragma once

#include <map>
#include <set>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace tarvolen::shell {

class PageTable : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // Holds the application's screens from the start.
  static PageTable& instance();
  static PageTable* create(QQmlEngine*, QJSEngine*);

  Q_INVOKABLE QUrl page(const QString& key);
  Q_INVOKABLE QStringList keys() const;
  // A second page for one key is a mistake in the screen modules: it aborts.
  void registerPage(const QString& key, const QUrl& page);
  // The keys that had no page, each once.
  const std::set<QString>& unknownKeys() const { return unknown_; }

 private:
  PageTable();
  std::map<QString, QUrl> pages_;
  std::set<QString> unknown_;
};

}  // namespace tarvolen::shell
