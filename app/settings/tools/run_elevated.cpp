/*
 * Starts a program through the shell's "runas" verb and reports whether the shell accepted it.
 * runElevated() trims the target, checks that a path names a file, derives the working directory
 * from it and logs the outcome; openLoopbackTool() is its caller for the tool beside the
 * executable. With windowsShellLibrary() giving null, that entry is neither available nor started.
 */
#include "app/settings/tools/run_elevated.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "app/state/logger/app_logger.h"

namespace tarvolen::settings {

RunAsShell* windowsShellLibrary() { return nullptr; }

bool runElevated(RunAsShell& shell, const QString& target, const QString& arguments, int showCommand,
                 const RunElevatedHooks& hooks) {
  const auto log = [&](const QString& message, bool error) {
    if (hooks.log) {
      hooks.log(message, error);
      return;
    }
    state::AppLogger::instance().logAppMessage(message, error ? state::LogLevel::error : state::LogLevel::warning);
  };
  const QString file = target.trimmed();
  const bool isPath = QDir::isAbsolutePath(file) || file.contains(u'\\') || file.contains(u'/');
  const auto exists = hooks.fileExists ? hooks.fileExists : [](const QString& p) { return QFileInfo(p).isFile(); };
  if (isPath && !exists(file)) {
    log(QStringLiteral("windows runas target is missing: ") + file, true);
    return false;
  }
  std::optional<std::u16string> directory;
  if (isPath) {
    // Either separator: the directory is what precedes the last one.
    const qsizetype cut = std::max(file.lastIndexOf(u'\\'), file.lastIndexOf(u'/'));
    // For "C:\tools\a.exe" the last separator is at 8 and the directory is "C:\tools"; for
    // "/a.exe" it is at 0, and the separator itself is kept so that the root does not become an
    // empty string.
    directory = (cut > 0 ? file.left(cut) : file.left(cut + 1)).toStdU16String();
  }
  const std::int64_t code = shell.execute(u"runas", file.toStdU16String(), arguments.toStdU16String(), directory,
                                          showCommand);
  // The result is logged at warning level for success and failure alike.
  log(QStringLiteral("windows runas: ") + target + u' ' + arguments + QStringLiteral(" resultCode:") +
          QString::number(code),
      false);
  return code > 32;
}

QString loopbackToolPath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromLatin1(kLoopbackToolName));
}

bool loopbackToolAvailable() { return windowsShellLibrary() != nullptr && QFileInfo(loopbackToolPath()).isFile(); }

void openLoopbackTool() {
  RunAsShell* shell = windowsShellLibrary();
  if (!shell) return;
  runElevated(*shell, loopbackToolPath(), QString(), 1);
}

}  // namespace tarvolen::settings
