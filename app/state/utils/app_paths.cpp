/*
 * Derives every path from one home directory: join puts one or two parts below it and converts to
 * native separators last. Only text is built; no file or directory is created or checked.
 */
#include "app/state/utils/app_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace tarvolen::state {

// cleanPath drops a trailing slash, so the slash that join adds is not doubled.
AppPaths::AppPaths(QString homeDir) : home_(QDir::cleanPath(std::move(homeDir))) {}

AppPaths& AppPaths::instance() {
  // Qt derives this location from the application's names, so those must be set before the first
  // call; the result is then kept.
  static AppPaths paths(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
  return paths;
}

QString AppPaths::join(const QString& a, const QString& b) const {
  QString path = home_ + u'/' + a;
  if (!b.isEmpty()) path += u'/' + b;
  return QDir::toNativeSeparators(path);
}

QString AppPaths::getHomeDirPath() const { return QDir::toNativeSeparators(home_); }
QString AppPaths::getDatabasePath() const { return join(QStringLiteral("database.sqlite")); }
QString AppPaths::profilesDirPath() const { return join(QStringLiteral("profiles")); }
QString AppPaths::getProfilePath(qint64 id) const {
  return join(QStringLiteral("profiles"), QString::number(id) + QStringLiteral(".yaml"));
}
QString AppPaths::providersDirPath() const { return join(QStringLiteral("profiles"), QStringLiteral("providers")); }
QString AppPaths::scriptsDirPath() const { return join(QStringLiteral("scripts")); }
QString AppPaths::configYamlPath() const { return join(QStringLiteral("config.yaml")); }

}  // namespace tarvolen::state
