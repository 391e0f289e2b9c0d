// A lookup service on 127.0.0.1 for the public-IP tests.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace tarvolen::state::testing {

// A lookup service on 127.0.0.1: answers with a status and body, or never answers, or sends its head and then
// stalls. Counts the connections that the client closed before an answer and keeps the last request's head.
class LookupServer {
 public:
  LookupServer(int status, QByteArray body, bool hang = false, bool stallAfterHead = false) {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this, status, body, hang, stallAfterHead] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::disconnected, s, [this, s] {
          if (!s->property("answered").toBool()) ++closedEarly;
          s->deleteLater();
        });
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, status, body, hang, stallAfterHead] {
          if (!s->peek(65536).contains("\r\n\r\n") || s->property("seen").toBool()) return;
          s->setProperty("seen", true);
          ++requests;
          lastHead = s->peek(65536);
          if (hang) return;
          if (stallAfterHead) {
            s->write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{");
            return;
          }
          s->readAll();
          s->setProperty("answered", true);
          s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nConnection: close\r\nContent-Type: "
                   "application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
          s->disconnectFromHost();
        });
      }
    });
  }
  QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/ip").arg(server_.serverPort())); }
  int closedEarly = 0;
  // Requests whose head arrived.
  int requests = 0;
  QByteArray lastHead;

 private:
  QTcpServer server_;
};

}  // namespace tarvolen::state::testing
