/*
 * Decides which process is the first instance by a file lock and lets later ones signal it over a
 * local socket. The winner of the lock then listens, and only in that order, because listening
 * removes any socket at the path. A later start connects, sends one framed message and waits for a
 * single answer byte. Both ends derive the socket path from the home directory, so they must be
 * given the same one.
 */
#include "platform/instance/instance.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStringDecoder>
#include <QUrl>

#include "platform/ipc/socket_path.h"

namespace tarvolen::instance {

SingleInstanceLock& SingleInstanceLock::instance() {
  static SingleInstanceLock lock;
  return lock;
}

LockAttempt SingleInstanceLock::tryLockInstanceFile(const QString& path) {
  // A second flock through a new descriptor would conflict with our own and look like another
  // instance, so a held lock answers at once, whatever the path.
  if (fd_ >= 0) return {LockResult::acquired, {}};
  const QByteArray native = QFile::encodeName(path);
  // Truncation comes before the lock, so even a losing start empties the file: it must not hold
  // data. Close-on-exec keeps a launched program from inheriting the descriptor and holding the
  // lock after this process ends.
  const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {LockResult::failed, "open " + native.toStdString() + ": " + std::strerror(errno)};
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {LockResult::heldElsewhere, {}};
    return {LockResult::failed, "lock " + native.toStdString() + ": " + std::strerror(err)};
  }
  fd_ = fd;
  return {LockResult::acquired, {}};
}

QString instanceLockPath(const QString& homeDir) { return QDir(homeDir).filePath(QString::fromLatin1(kLockFileName)); }

QString activationSocketPath(const QString& homeDir) {
  // The path is made absolute but symbolic links are not resolved, so two names for one home give
  // different sockets.
  const QByteArray hash =
      QCryptographicHash::hash(QDir(homeDir).absolutePath().toUtf8(), QCryptographicHash::Sha256).toHex();
  return QDir(ipc::socketDirectory()).filePath(QStringLiteral("instance-") + QString::fromLatin1(hash.left(20)) +
                                               QStringLiteral(".sock"));
}

ActivationServer::ActivationServer(QString homeDir, ActivationLog log, QObject* parent)
    : QObject(parent), homeDir_(std::move(homeDir)), log_(std::move(log)) {}

ActivationServer::~ActivationServer() = default;

std::optional<QString> ActivationServer::listen() {
  auto dir = ipc::ensureSocketDirectory();
  if (!dir) return dir.error();
  const QString path = activationSocketPath(homeDir_);
  // This process holds the instance lock, so a socket left there belongs to a dead instance.
  QLocalServer::removeServer(path);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(path)) return server_->errorString();
  connect(server_, &QLocalServer::newConnection, this, &ActivationServer::accept);
  return std::nullopt;
}

void ActivationServer::accept() {
  // One signal may stand for several waiting connections, so the queue is emptied.
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != geteuid()) {
      log_(QStringLiteral("activation from another user refused"));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    // The message may arrive in pieces; the buffer is shared by successive calls and freed along
    // with the connection.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      const DecodedActivation decoded = decodeActivationMessage(*buffer);
      if (decoded.state == DecodeState::incomplete) return;
      if (decoded.state == DecodeState::invalid) {
        log_(QStringLiteral("activation message refused"));
        socket->abort();
        return;
      }
      std::optional<QString> link;
      if (!decoded.link.isEmpty()) {
        // A refused link still brings the window forward, only without a link.
        link = checkActivationLink(decoded.link);
        if (!link) log_(QStringLiteral("activation link dropped (%1 bytes)").arg(decoded.link.size()));
      }
      // The answer goes out before the signal, so a slow receiver does not use up the waiting
      // process's time.
      socket->write("\x01", 1);
      socket->flush();
      socket->disconnectFromServer();
      emit activationRequested(link);
    });
  }
}

// Works without an event loop through blocking waits. Each of the three gets the full timeoutMs,
// so 2000 can add up to about 6 seconds.
bool requestWindowActivation(const QString& homeDir, const QString& link, int timeoutMs) {
  try {
    QLocalSocket socket;
    socket.connectToServer(activationSocketPath(homeDir));
    if (!socket.waitForConnected(timeoutMs)) return false;
    socket.write(encodeActivationMessage(link));
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    if (!socket.waitForReadyRead(timeoutMs)) return false;
    return socket.read(1) == QByteArray("\x01", 1);
  } catch (...) {
    return false;
  }
}

}  // namespace tarvolen::instance
