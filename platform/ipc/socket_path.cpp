/*
 * Picks a per-user directory for sockets, makes it ready for use and turns a pipe name into a path
 * inside it. Both later steps start from socketDirectory(), so they agree as long as the
 * environment stays the same. Computing a path touches no disk: ensureSocketDirectory() has to
 * succeed first if a socket is to be bound there.
 */
#include "platform/ipc/socket_path.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

namespace tarvolen::ipc {

QString socketDirectory() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) return QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("tarvolen"));
  return QDir(QDir::tempPath()).filePath(QStringLiteral("tarvolen-%1").arg(geteuid()));
}

std::expected<QString, QString> ensureSocketDirectory() {
  const QString dir = socketDirectory();
  const QByteArray path = QFile::encodeName(dir);
  if (mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(QStringLiteral("mkdir %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
  struct stat st {};
  // lstat rather than stat: a symbolic link is seen as itself and refused below, even when it
  // points to a directory.
  if (lstat(path.constData(), &st) != 0)
    return std::unexpected(QStringLiteral("stat %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
  // Under a shared temporary directory someone else may have made the name first.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(QStringLiteral("%1 is not a directory").arg(dir));
  if (st.st_uid != geteuid()) return std::unexpected(QStringLiteral("%1 belongs to another user").arg(dir));
  // The mask covers the special bits too, so 0755 and 02700 are both reset.
  if ((st.st_mode & 07777) != 0700 && chmod(path.constData(), 0700) != 0)
    return std::unexpected(QStringLiteral("chmod %1: %2").arg(dir, QString::fromLocal8Bit(std::strerror(errno))));
  return dir;
}

QString socketPathForPipe(const QString& pipeName) {
  const QByteArray digest = QCryptographicHash::hash(pipeName.toUtf8(), QCryptographicHash::Sha256).toHex();
  return QDir(socketDirectory()).filePath(QString::fromLatin1(digest.left(20)) + QStringLiteral(".sock"));
}

}  // namespace tarvolen::ipc
