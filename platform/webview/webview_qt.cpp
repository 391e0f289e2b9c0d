#include "platform/webview/webview.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QQuickWebEngineProfile>
#include <QtWebEngineQuick/qtwebenginequickglobal.h>

namespace platform::webview {

namespace {

bool prepared = false;

QString helperProcessPath() {
  const QByteArray fromEnv = qgetenv("QTWEBENGINEPROCESS_PATH");
  if (!fromEnv.isEmpty()) return QString::fromLocal8Bit(fromEnv);
  return QDir(QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath)).filePath(QStringLiteral("QtWebEngineProcess"));
}

}  // namespace

void prepareWebEngine() {
  if (prepared || QCoreApplication::instance()) return;
  QtWebEngineQuick::initialize();
  prepared = true;
}

bool webEnginePrepared() { return prepared; }

std::expected<QObject*, QString> startWebEngine(const QString& dataFolder) {
  if (!prepared) return std::unexpected(QStringLiteral("The web engine was not prepared at start-up"));
  const QFileInfo helper(helperProcessPath());
  if (!helper.isExecutable())
    return std::unexpected(QStringLiteral("The web engine's helper process is missing: ") + helper.filePath());
  if (!QDir().mkpath(dataFolder))
    return std::unexpected(QStringLiteral("Cannot create the web view's data folder: ") + dataFolder);
  auto* profile = new QQuickWebEngineProfile(QCoreApplication::instance());
  // A named, on-disk profile: what the user signs in to is there again next time.
  // The folder first: a name set before it would open the profile's files in the default location.
  profile->setPersistentStoragePath(dataFolder);
  profile->setStorageName(QStringLiteral("panel"));
  profile->setOffTheRecord(false);
  profile->setCachePath(QDir(dataFolder).filePath(QStringLiteral("cache")));
  profile->setHttpCacheType(QQuickWebEngineProfile::DiskHttpCache);
  profile->setPersistentCookiesPolicy(QQuickWebEngineProfile::ForcePersistentCookies);
  return profile;
}

}  // namespace platform::webview
