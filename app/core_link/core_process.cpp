/*
 * Names the core's executable and argument, turns launcher failures into core failures, and wraps
 * the two kinds of running core behind the same exit signal. A plain child learns of its exit from
 * QProcess and holds a reference to itself until then; an elevated one is polled for its exit code
 * by a timer that holds only a weak reference. Both are made through create(), because start() and
 * poll() need an owning shared_ptr.
 */
#include "app/core_link/core_process.h"

#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QStringDecoder>

#include "platform/ipc/socket_path.h"
#include "platform/launcher/launcher.h"

namespace tarvolen::corelink {

using namespace std::chrono_literals;
using models::CoreFailureStage;

QString coreExecutablePath() {
  return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("tarvolenCore"));
}

QString coreArgument(const QString& pipeName) { return ipc::socketPathForPipe(pipeName); }

CoreFailure elevationFailureFromCode(std::uint32_t code) {
  using K = elevation::LaunchFailureKind;
  // K::failed keeps this default; the other kinds replace it. The code stays readable in the text:
  // 5 gives "ShellExecuteExW: Win32 5".
  CoreFailureStage kind = CoreFailureStage::elevationFailed;
  switch (elevation::launchFailureKindFromCode(code)) {
    case K::missing: kind = CoreFailureStage::coreMissing; break;
    case K::denied: kind = CoreFailureStage::elevationDenied; break;
    case K::cancelled: kind = CoreFailureStage::elevationCancelled; break;
    case K::failed: break;
  }
  return CoreFailure(kind, QStringLiteral("ShellExecuteExW: Win32 ") + QString::number(code));
}

CoreFailure elevationFailure(const elevation::LaunchFailure& failure) {
  // A numeric code wins over the launcher's own kind and message, which count only when there is
  // none.
  if (failure.code) return elevationFailureFromCode(*failure.code);
  using K = elevation::LaunchFailureKind;
  switch (failure.kind) {
    case K::missing: return CoreFailure(CoreFailureStage::coreMissing, failure.message);
    case K::denied: return CoreFailure(CoreFailureStage::elevationDenied, failure.message);
    case K::cancelled: return CoreFailure(CoreFailureStage::elevationCancelled, failure.message);
    case K::failed: break;
  }
  return CoreFailure(CoreFailureStage::elevationFailed, failure.message);
}

// CoreChildProcess

std::shared_ptr<CoreChildProcess> CoreChildProcess::create() {
  return std::shared_ptr<CoreChildProcess>(new CoreChildProcess());
}

CoreChildProcess::CoreChildProcess() : process_(std::make_unique<QProcess>()) {}

CoreChildProcess::~CoreChildProcess() {
  if (process_->state() != QProcess::NotRunning) {
    kill();
    process_->waitForFinished(3000);  // SIGKILL: at once
  }
}

std::optional<QString> CoreChildProcess::start(const QString& program, const QString& argument) {
  auto& p = *process_;
  p.setProgram(program);
  p.setArguments({argument});
  p.setProcessChannelMode(QProcess::SeparateChannels);
  // Taken before the fork, since getpid() in the modifier would return the child's own pid.
  const pid_t parent = ::getpid();
  p.setChildProcessModifier([parent] {
    // Between fork and exec: only async-signal-safe calls.
    ::setpgid(0, 0);
    platform::launcher::armParentDeathSignal(parent);
  });
  // Read and dropped, so that unread output does not pile up in QProcess's buffer.
  QObject::connect(&p, &QProcess::readyReadStandardOutput, &p, [&p] { p.readAllStandardOutput(); });
  QObject::connect(&p, &QProcess::readyReadStandardError, &p, [this, &p] {
    const QByteArray chunk = p.readAllStandardError();
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(chunk);
    if (utf8.hasError() || text.trimmed().isEmpty() || !stderr_) return;
    stderr_(text);
  });
  // Connected before p.start(), so a very short run is still seen. An exit with code 3 completes
  // the signal with 3, a death by signal with -1.
  QObject::connect(&p, &QProcess::finished, &p, [this](int code, QProcess::ExitStatus status) {
    exit_->complete(status == QProcess::NormalExit ? code : -1);
    // Released from the event loop, not from inside QProcess's own signal.
    if (auto self = std::exchange(selfUntilReaped_, nullptr))
      QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {}, Qt::QueuedConnection);
  });
  p.start();
  // On failure pid_ stays 0 and no self reference is taken, so the object ends when the caller
  // drops its pointer.
  if (!p.waitForStarted(5000)) {
    const QString error = p.errorString();
    return error;
  }
  pid_ = p.processId();
  // Held until the exit is seen, so a late exit code still reaps the child.
  selfUntilReaped_ = shared_from_this();
  return std::nullopt;
}

void CoreChildProcess::kill() {
  // The pid_ test matters: a kill with pid 0 would hit the application's own process group. With
  // pid_ 4321 the signal goes to group 4321, which setpgid in start() made.
  if (process_->state() == QProcess::NotRunning || pid_ <= 0) return;
  ::kill(static_cast<pid_t>(-pid_), SIGKILL);
  process_->kill();
}

// ElevatedProcess

std::shared_ptr<ElevatedProcess> ElevatedProcess::create(std::unique_ptr<elevation::ElevatedChild> child,
                                                         state::Clock& clock) {
  auto p = std::shared_ptr<ElevatedProcess>(new ElevatedProcess(std::move(child), clock));
  // weak_from_this() is still empty inside the constructor, so the first poll waits until the
  // shared_ptr exists.
  p->poll();
  return p;
}

ElevatedProcess::ElevatedProcess(std::unique_ptr<elevation::ElevatedChild> child, state::Clock& clock)
    : child_(std::move(child)), clock_(clock) {}

ElevatedProcess::~ElevatedProcess() { clock_.cancelTimer(timer_); }

void ElevatedProcess::poll() {
  timer_ = 0;
  if (closed_ || exit_->isCompleted()) return;
  if (auto code = child_->pollExit()) {
    exit_->complete(*code);
    return;
  }
  // Each poll arms the next one; the weak reference lets the object die between two polls.
  timer_ = clock_.startTimer(100ms, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->poll();
  });
}

void ElevatedProcess::terminate() {
  if (!closed_) child_->terminate();
}

void ElevatedProcess::close() {
  if (closed_) return;
  closed_ = true;
  clock_.cancelTimer(timer_);
  timer_ = 0;
}

}  // namespace tarvolen::corelink
