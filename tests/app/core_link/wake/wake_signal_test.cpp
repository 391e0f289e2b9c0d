// logind's PrepareForSleep reaches the application as sleep and wake. A private dbus-daemon stands in for the
// system bus; a second connection owns "org.freedesktop.login1" and sends the signal as logind does. The same
// signal from a connection that does not own the name is not taken.
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "platform/window_ext/window_ext.h"

namespace tarvolen::window_ext {
namespace {

void ensureApp() {
  if (QCoreApplication::instance()) return;
  static int argc = 1;
  static char name[] = "app_wake_signal_test";
  static char* argv[] = {name, nullptr};
  new QCoreApplication(argc, argv);
}

// Runs the event loop until `done` holds; false after `limitMs`.
bool waitUntil(const std::function<bool()>& done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class WakeSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    ensureApp();
    ASSERT_TRUE(dir_.isValid());
    const QString socket = dir_.filePath(QStringLiteral("bus"));
    bus_ = std::make_unique<QProcess>();
    bus_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    bus_->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                QStringLiteral("--nopidfile"),
                                                QStringLiteral("--address=unix:path=") + socket,
                                                QStringLiteral("--print-address")});
    ASSERT_TRUE(bus_->waitForStarted(5000));
    ASSERT_TRUE(waitUntil([&] { return bus_->canReadLine() || bus_->waitForReadyRead(100); }, 10000));
    address_ = QString::fromUtf8(bus_->readLine().trimmed());
    ASSERT_FALSE(address_.isEmpty());
    // The application's system bus is this one: it is asked first in start().
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address_.toUtf8());
  }
  void TearDown() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("logind"));
    QDBusConnection::disconnectFromBus(QStringLiteral("impostor"));
    if (bus_) {
      bus_->terminate();
      bus_->waitForFinished(5000);
    }
  }

  // PrepareForSleep(`sleeping`) as logind's manager object sends it, on the connection `name`.
  bool send(const QString& name, bool sleeping) {
    QDBusConnection c = QDBusConnection::connectToBus(address_, name);
    QDBusMessage m = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                QStringLiteral("org.freedesktop.login1.Manager"),
                                                QStringLiteral("PrepareForSleep"));
    m << sleeping;
    return c.isConnected() && c.send(m);
  }

  QTemporaryDir dir_;
  std::unique_ptr<QProcess> bus_;
  QString address_;
};

TEST_F(WakeSignal, LogindsPrepareForSleepGivesSleepAndWakeAndOnlyFromLogind) {
  QDBusConnection logind = QDBusConnection::connectToBus(address_, QStringLiteral("logind"));
  ASSERT_TRUE(logind.isConnected());
  ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

  WindowExtSource source;
  int sleeps = 0, wakes = 0;
  QObject::connect(&source, &WindowExtSource::systemSleep, [&] { ++sleeps; });
  QObject::connect(&source, &WindowExtSource::systemWake, [&] { ++wakes; });
  source.start();
  ASSERT_TRUE(QDBusConnection::systemBus().isConnected());

  ASSERT_TRUE(send(QStringLiteral("logind"), true));
  ASSERT_TRUE(waitUntil([&] { return sleeps == 1; }, 5000));
  EXPECT_EQ(wakes, 0);
  ASSERT_TRUE(send(QStringLiteral("logind"), false));
  ASSERT_TRUE(waitUntil([&] { return wakes == 1; }, 5000));
  EXPECT_EQ(sleeps, 1);

  // Another peer on the bus cannot fake a wake; logind's next one still arrives, after it.
  ASSERT_TRUE(send(QStringLiteral("impostor"), false));
  ASSERT_TRUE(send(QStringLiteral("logind"), true));
  ASSERT_TRUE(waitUntil([&] { return sleeps == 2; }, 5000));
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace tarvolen::window_ext
