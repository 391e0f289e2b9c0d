/*
 * Turns process signals, the session's end, logind's sleep notice and a newly registered tray host
 * into Qt signals. A signal handler may not call Qt, so onSignal only writes a byte to a pipe, and
 * a socket notifier on the other end emits shouldTerminate from the event loop. start() sets up
 * each source independently, so a missing bus or a failed pipe leaves the others working.
 */
#include "platform/window_ext/window_ext.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QSocketNotifier>

namespace tarvolen::window_ext {
namespace {

// Shared by the whole process, as signal handlers are; -1 at the read end means there is no pipe.
int gSignalPipe[2] = {-1, -1};

// Restricted to async-signal-safe calls. errno is restored because the interrupted code may be
// about to read it. A failed write on a full pipe can be ignored: the bytes already waiting will
// wake the notifier.
void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

struct WindowExtSource::Impl {
  std::unique_ptr<QSocketNotifier> notifier;
  std::unique_ptr<QDBusServiceWatcher> trayWatcher;
  QMetaObject::Connection sessionEnd;
};

WindowExtSource::WindowExtSource(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {}

WindowExtSource::~WindowExtSource() = default;

void WindowExtSource::start() {
  // The pipe must exist before the handlers that write to it are installed. Without it the signals
  // keep their previous handling.
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) gSignalPipe[0] = -1;
  if (gSignalPipe[0] >= 0 && !impl_->notifier) {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
    impl_->notifier = std::make_unique<QSocketNotifier>(gSignalPipe[0], QSocketNotifier::Read);
    connect(impl_->notifier.get(), &QSocketNotifier::activated, this, [this] {
      char buffer[64];
      // Empties the pipe, so several signals in quick succession become one request. The loop ends
      // only because the pipe is non-blocking; otherwise the last read would hang the UI thread.
      while (::read(gSignalPipe[0], buffer, sizeof buffer) > 0) {
      }
      emit shouldTerminate();
    });
  }
  // The session ending (logout) asks the same as a termination signal.
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (gui && !impl_->sessionEnd) {
    impl_->sessionEnd = connect(gui, &QGuiApplication::commitDataRequest, this, [this] { emit shouldTerminate(); });
  }
  QDBusConnection system = QDBusConnection::systemBus();
  if (system.isConnected()) {
    // Connected by name, so prepareForSleep must stay a slot taking one bool, matching the D-Bus
    // signal's argument.
    system.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                   QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                   SLOT(prepareForSleep(bool)));
  }
  QDBusConnection session = QDBusConnection::sessionBus();
  if (session.isConnected() && !impl_->trayWatcher) {
    // Reports registrations only: a tray host already running at this point causes no
    // taskbarCreated.
    impl_->trayWatcher = std::make_unique<QDBusServiceWatcher>(
        QStringLiteral("org.kde.StatusNotifierWatcher"), session, QDBusServiceWatcher::WatchForRegistration);
    connect(impl_->trayWatcher.get(), &QDBusServiceWatcher::serviceRegistered, this,
            [this](const QString&) { emit taskbarCreated(); });
  }
}

// logind sends true just before the system sleeps and false after it resumes.
void WindowExtSource::prepareForSleep(bool sleeping) {
  if (sleeping) {
    emit systemSleep();
  } else {
    emit systemWake();
  }
}

}  // namespace tarvolen::window_ext
