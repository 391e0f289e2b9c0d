/*
 * Builds a desktop entry as text for each link scheme, saves it, then runs a helper program to
 * make it the scheme's default handler. Failure travels back as an empty text or a false result,
 * so trouble with one scheme ends in a log line and the loop goes on. The calling thread is
 * blocked while the helper runs.
 */
#include "platform/url_scheme/url_scheme.h"

#include <QDir>
#include <QProcess>
#include <QSaveFile>
#include <QStandardPaths>

namespace tarvolen::url_scheme {
namespace {

// The Exec value of a quoted argument: inside the double quotes ", `, $ and \ take a backslash; the desktop
// file's string form then doubles every backslash; a literal % is %%.
QString quotedExecArgument(const QString& path) {
  // The path /opt/a$b becomes /opt/a\$b here and /opt/a\\$b after the doubling; a single backslash
  // ends as four. Escaping has to come first, because the doubling must also cover the backslashes
  // it adds.
  QString quoted;
  for (QChar c : path) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') quoted += u'\\';
    quoted += c;
  }
  quoted.replace(u'\\', QStringLiteral("\\\\"));
  quoted.replace(u'%', QStringLiteral("%%"));
  return u'"' + quoted + u'"';
}

QString defaultApplicationsDir() {
  return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)).filePath(QStringLiteral("applications"));
}

}  // namespace

const QStringList& applicationSchemes() {
  static const QStringList schemes{QStringLiteral("vexlo"), QStringLiteral("vexlokalvo"), QStringLiteral("kestvane")};
  return schemes;
}

QString desktopEntryName(const QString& scheme) { return QStringLiteral("tarvolen-") + scheme + QStringLiteral(".desktop"); }

QString desktopEntryText(const QString& scheme, const QString& executablePath) {
  for (QChar c : executablePath) {
    if (c.category() == QChar::Other_Control) return {};
  }
  if (executablePath.isEmpty()) return {};
  // Both values go in through one arg call, so a "%1" within the path is not replaced by the
  // scheme. The %u stays as it is, since arg fills only numbered markers.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Tarvolen\n"
             "Comment=Opens %1 links\n"
             "Exec=%2 %u\n"
             "Terminal=false\n"
             "NoDisplay=true\n"
             "MimeType=x-scheme-handler/%1;\n")
      .arg(scheme, quotedExecArgument(executablePath));
}

bool registerUrlScheme(const QString& scheme, const QString& executablePath, const Options& options) {
  const QString text = desktopEntryText(scheme, executablePath);
  if (text.isEmpty()) return false;
  const QString dir = options.applicationsDir.isEmpty() ? defaultApplicationsDir() : options.applicationsDir;
  if (!QDir().mkpath(dir)) return false;
  QSaveFile file(QDir(dir).filePath(desktopEntryName(scheme)));
  // Until commit renames the finished temporary file into place, an earlier entry stays untouched;
  // a failed write leaves it whole.
  if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit()) return false;
  QProcess mime;
  mime.start(options.xdgMime, {QStringLiteral("default"), desktopEntryName(scheme),
                               QStringLiteral("x-scheme-handler/") + scheme});
  // Also false when the helper could not be started. The entry is already saved by then and stays
  // on disk.
  if (!mime.waitForFinished(options.timeoutMs)) {
    mime.kill();
    mime.waitForFinished(1000);
    return false;
  }
  return mime.exitStatus() == QProcess::NormalExit && mime.exitCode() == 0;
}

void registerUrlSchemes(const QString& executablePath, const std::function<void(const QString&)>& logInfo,
                        const Options& options) {
  for (const QString& scheme : applicationSchemes()) {
    if (!registerUrlScheme(scheme, executablePath, options)) {
      logInfo(QStringLiteral("protocol registration skipped: ") + scheme);
    }
  }
}

}  // namespace tarvolen::url_scheme
