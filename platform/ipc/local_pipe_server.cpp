/*
 * Serves one local socket client and turns what happens on it into transport events. A new
 * connection passes the credential and single-client checks, then its bytes go through the frame
 * reader, and each complete body becomes a data event. Events are queued on the event loop, so the
 * sink is not called from inside startServer or a socket handler. The shared state in Impl has no
 * lock and belongs to the thread that created it.
 */
#include "platform/ipc/local_pipe_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "platform/ipc/frame_reader.h"
#include "platform/ipc/socket_path.h"

namespace tarvolen::ipc {

namespace {

TransportEvent event(TransportEventKind kind, QByteArray payload = {}) {
  return TransportEvent{static_cast<std::uint8_t>(kind), std::move(payload)};
}

}  // namespace

struct LocalPipeServer::Impl {
  QObject context;  // owns the server; queued deliveries die with it
  QLocalServer* server = nullptr;
  QPointer<QLocalSocket> client;
  FrameReader reader;
  TransportSink sink;
  QString path;
  std::uint32_t clientUid = 0;
  // Bumped on every start and stop, so a queued event of an older server is dropped.
  std::uint64_t run = 0;

  void post(TransportEvent ev) {
    // The lambda keeps the run number of the moment of posting: an event posted in run 3 is
    // dropped if a stop has made it 4 by delivery.
    QMetaObject::invokeMethod(
        &context, [this, r = run, ev = std::move(ev)] { if (r == run && sink) sink(ev); }, Qt::QueuedConnection);
  }

  // Called before the socket's signals are connected, so a refused peer yields an error event but
  // no disconnected one.
  void refuse(QLocalSocket* socket, const QString& reason) {
    post(event(TransportEventKind::error, ("IPC peer refused: " + reason).toUtf8()));
    socket->abort();
    socket->deleteLater();
  }

  void onNewConnection() {
    while (QLocalSocket* socket = server->nextPendingConnection()) {
      struct ucred cred {};
      socklen_t len = sizeof cred;
      if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        refuse(socket, QStringLiteral("peer credentials unavailable"));
        continue;
      }
      // For a server with effective uid 1000 this lets in 1000 and 0 and refuses 1001.
      if (cred.uid != geteuid() && cred.uid != 0) {
        refuse(socket, QStringLiteral("uid %1 is neither this user nor root").arg(cred.uid));
        continue;
      }
      if (client) {
        refuse(socket, QStringLiteral("a client is already connected"));
        continue;
      }
      client = socket;
      clientUid = cred.uid;
      // A half frame or a failed state left by the previous client must not carry over into this
      // stream.
      reader = FrameReader();
      QObject::connect(socket, &QLocalSocket::readyRead, &context, [this, socket] { onReadyRead(socket); });
      QObject::connect(socket, &QLocalSocket::disconnected, &context, [this, socket] { onDisconnected(socket); });
      post(event(TransportEventKind::connected));
      // Bytes that came with the connection raise no readyRead of their own.
      if (socket->bytesAvailable() > 0) onReadyRead(socket);
    }
  }

  void onReadyRead(QLocalSocket* socket) {
    if (socket != client) return;
    reader.feed(socket->readAll());
    while (auto body = reader.next()) post(event(TransportEventKind::data, std::move(*body)));
    if (reader.failed()) {
      // Frames completed before the bad header have been posted by now, and this error precedes
      // the disconnected event that abort sets off.
      post(event(TransportEventKind::error, frameTooLargeText().toUtf8()));
      socket->abort();  // emits disconnected
    }
  }

  void onDisconnected(QLocalSocket* socket) {
    if (socket != client) return;
    client = nullptr;
    socket->deleteLater();
    post(event(TransportEventKind::disconnected));
  }

  void stop() {
    ++run;
    sink = nullptr;
    if (client) {
      QLocalSocket* c = client;
      client = nullptr;
      // With client cleared and the handlers cut, the abort below does not reach onDisconnected.
      QObject::disconnect(c, nullptr, &context, nullptr);
      c->abort();
      c->deleteLater();
    }
    if (server) {
      server->close();
      server->deleteLater();
      server = nullptr;
    }
    if (!path.isEmpty()) QLocalServer::removeServer(path);
    path.clear();
  }
};

LocalPipeServer::LocalPipeServer() : impl_(std::make_unique<Impl>()) {}

LocalPipeServer::~LocalPipeServer() { impl_->stop(); }

LocalPipeServer& LocalPipeServer::instance() {
  static auto* server = new LocalPipeServer();
  return *server;
}

void LocalPipeServer::startServer(const QString& pipeName, TransportSink sink) {
  // Clears the old sink and raises the run number, so it must come before the new sink is set and
  // before any event of this start is posted.
  impl_->stop();
  impl_->sink = std::move(sink);
  auto dir = ensureSocketDirectory();
  if (!dir) {
    impl_->post(event(TransportEventKind::error, dir.error().toUtf8()));
    return;
  }
  const QString path = socketPathForPipe(pipeName);
  QLocalServer::removeServer(path);  // a socket file left by a crashed run
  impl_->server = new QLocalServer(&impl_->context);
  QObject::connect(impl_->server, &QLocalServer::newConnection, &impl_->context, [this] { impl_->onNewConnection(); });
  if (!impl_->server->listen(path)) {
    impl_->post(event(TransportEventKind::error, impl_->server->errorString().toUtf8()));
    return;
  }
  // Recorded only after listen succeeds, so after a failure socketPath stays empty and stop has no
  // file to remove.
  impl_->path = path;
  impl_->post(event(TransportEventKind::ready));
}

bool LocalPipeServer::sendFrame(const QByteArray& message) {
  if (!impl_->client || message.size() > static_cast<qsizetype>(kMaxFrameBytes)) return false;
  // Header and body written apart: a body may be 32 MB, not worth a copy.
  const auto n = static_cast<std::uint32_t>(message.size());
  unsigned char length[kFrameHeaderBytes];
  encodeFrameLength(n, length);
  // The body is written only if the header was taken whole. True means the socket accepted the
  // bytes, not that the client has read them.
  return impl_->client->write(reinterpret_cast<const char*>(length), 4) == 4 && impl_->client->write(message) == message.size();
}

void LocalPipeServer::stopServer() { impl_->stop(); }

QString LocalPipeServer::socketPath() const { return impl_->path; }

std::optional<std::uint32_t> LocalPipeServer::peerUid() const {
  // clientUid keeps its last value after a disconnect, so the client pointer decides whether it
  // counts.
  if (!impl_->client) return std::nullopt;
  return impl_->clientUid;
}

}  // namespace tarvolen::ipc
