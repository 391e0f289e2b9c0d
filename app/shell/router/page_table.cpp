/*
 * Resolves page keys to QML URLs from one table shared by C++ and QML. The constructor fills it
 * from screenPages(), so the first use of instance() already finds the application's screens.
 */
#include "app/shell/router/page_table.h"

#include <QDebug>
#include <QJSEngine>

#include "app/shell/router/screen_pages.h"

namespace tarvolen::shell {

PageTable::PageTable() {
  for (const ScreenPage& p : screenPages()) registerPage(QString::fromLatin1(p.key), QUrl(QString::fromLatin1(p.url)));
}

PageTable& PageTable::instance() {
  static PageTable* one = new PageTable();  // for the whole run: engines never own it
  return *one;
}

PageTable* PageTable::create(QQmlEngine*, QJSEngine*) {
  PageTable* t = &instance();
  // Without this the QML engine could take ownership and delete the object that instance() keeps
  // handing out.
  QJSEngine::setObjectOwnership(t, QJSEngine::CppOwnership);
  return t;
}

QUrl PageTable::page(const QString& key) {
  auto it = pages_.find(key);
  if (it != pages_.end()) return it->second;
  // insert() reports true for the first miss of a key only, which limits the warning to one per
  // key.
  if (unknown_.insert(key).second) qWarning().noquote() << "router: no page for" << key << "- an empty page is shown";
  return {};
}

QStringList PageTable::keys() const {
  QStringList out;
  for (const auto& [key, url] : pages_) out.push_back(key);
  return out;
}

void PageTable::registerPage(const QString& key, const QUrl& page) {
  if (!pages_.emplace(key, page).second) qFatal("router: two pages for the key %s", qPrintable(key));
}

}  // namespace tarvolen::shell
