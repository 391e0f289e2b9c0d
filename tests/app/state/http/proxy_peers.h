// Loopback peers for the routing tests of the application's HTTP clients: an origin that tells whether a proxy
// carried the request, and tinyproxy standing in for the kernel's mixed port.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/app/state/providers/providers_test_support.h"
#include "tests/support/ports.h"

namespace tarvolen::state::testing {

// An origin on 127.0.0.1 that answers every request with the request's Via header (empty when none).
class ViaOrigin {
 public:
  ViaOrigin() {
    server_.listen(QHostAddress::LocalHost);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server_.nextPendingConnection()) {
        QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
          const QByteArray head = s->peek(65536);
          if (!head.contains("\r\n\r\n")) return;
          s->readAll();
          QByteArray via;
          for (const QByteArray& line : head.split('\n'))
            if (line.toLower().startsWith("via:")) via = line.mid(4).trimmed();
          s->write("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + QByteArray::number(via.size()) +
                   "\r\n\r\n" + via);
          s->disconnectFromHost();
        });
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
  }
  quint16 port() const { return server_.serverPort(); }

 private:
  QTcpServer server_;
};

// tinyproxy in the foreground on 127.0.0.1. With `upstreamPort`, requests for hosts under ".invalid" (names that
// resolve nowhere) are handed to that loopback port as to a further proxy, so a test can tell a proxied request
// for a non-loopback name without leaving the machine.
class Tinyproxy {
 public:
  explicit Tinyproxy(const QString& dir, quint16 upstreamPort = 0) : port_(testsupport::lowFreePort()) {
    const QString conf = dir + "/tinyproxy-" + QString::number(port_) + ".conf";
    QFile f(conf);
    f.open(QIODevice::WriteOnly);
    f.write("Port " + QByteArray::number(port_) + "\nListen 127.0.0.1\nTimeout 10\nAllow 127.0.0.1\nLogLevel Error\n");
    if (upstreamPort) f.write("Upstream http 127.0.0.1:" + QByteArray::number(upstreamPort) + " \".invalid\"\n");
    f.close();
    proc_.start("tinyproxy", {"-d", "-c", conf});
    proc_.waitForStarted(5000);
    waitUntil([this] {
      QTcpSocket probe;
      probe.connectToHost(QHostAddress::LocalHost, port_);
      return probe.waitForConnected(200);
    });
  }
  ~Tinyproxy() {
    proc_.terminate();
    proc_.waitForFinished(5000);
  }
  quint16 port() const { return port_; }

 private:
  quint16 port_;
  QProcess proc_;
};

}  // namespace tarvolen::state::testing
