// A loopback process of a test's own (microsocks, python3's http.server), up once it accepts on its port, and the
// origin page the app tests fetch through their proxies.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>

#include "tests/support/ports.h"

namespace tarvolen::testing {

struct LoopbackPeer {
  std::unique_ptr<QProcess> p = std::make_unique<QProcess>();
  int port = ::testsupport::lowFreePort();

  // Started, and accepting within 30 s; the process's standard error goes to `errFile` when one is given.
  bool start(const QString& program, const QStringList& args, const QString& errFile = {}) {
    if (!errFile.isEmpty()) p->setStandardErrorFile(errFile);
    p->start(program, args);
    if (!p->waitForStarted(5000)) return false;
    QElapsedTimer t;
    t.start();
    while (!accepts() && p->state() != QProcess::NotRunning && t.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      QThread::msleep(2);
    }
    return accepts();
  }
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    return ok;
  }
  void stop() {
    if (p->state() == QProcess::NotRunning) return;
    p->kill();
    p->waitForFinished(5000);
  }
  ~LoopbackPeer() { stop(); }
};

// python3's http.server on `peer`'s port serving `www`, which gets page.txt holding "origin page\n".
inline bool startOrigin(LoopbackPeer& peer, const QString& www) {
  QDir().mkpath(www);
  QFile page(QDir(www).filePath(QStringLiteral("page.txt")));
  if (!page.open(QIODevice::WriteOnly)) return false;
  page.write("origin page\n");
  page.close();
  peer.p->setWorkingDirectory(www);
  return peer.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("http.server"),
                                                QString::number(peer.port), QStringLiteral("--bind"),
                                                QStringLiteral("127.0.0.1")});
}

}  // namespace tarvolen::testing
