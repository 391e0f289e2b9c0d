#include "platform/elevation/elevation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <QFile>

namespace tarvolen::elevation {

LaunchFailureKind launchFailureKindFromCode(std::uint32_t code) {
  switch (code) {
    case 2:
    case 3: return LaunchFailureKind::missing;
    case 5:
    case 1260: return LaunchFailureKind::denied;
    case 1223: return LaunchFailureKind::cancelled;
    default: return LaunchFailureKind::failed;
  }
}

std::optional<LaunchFailure> pkexecExitMeaning(std::int64_t exitCode) {
  if (exitCode == 126)
    return LaunchFailure{std::nullopt, LaunchFailureKind::cancelled, QStringLiteral("pkexec: exit 126")};
  if (exitCode == 127)
    return LaunchFailure{std::nullopt, LaunchFailureKind::denied, QStringLiteral("pkexec: exit 127")};
  return std::nullopt;
}

namespace {

// The pkexec child, reaped by polling (it becomes the root core once authorised, and so may outlive any signal
// of ours).
class PkexecChild final : public ElevatedChild {
 public:
  explicit PkexecChild(pid_t pid) : pid_(pid) {}
  ~PkexecChild() override {
    // Reap it if it has ended by now; a live root core is ended by the end of its pipe, not here.
    if (!exit_) pollExit();
  }
  qint64 pid() const override { return pid_; }
  std::optional<std::int64_t> pollExit() override {
    if (exit_) return exit_;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid_ && WIFEXITED(status)) exit_ = WEXITSTATUS(status);
    else if (r == pid_ && WIFSIGNALED(status)) exit_ = 128 + WTERMSIG(status);
    else exit_ = -1;
    return exit_;
  }
  void terminate() override {
    if (!exit_) ::kill(pid_, SIGTERM);
  }
  std::optional<LaunchFailure> earlyExitMeaning(std::int64_t exitCode) const override {
    return pkexecExitMeaning(exitCode);
  }

 private:
  pid_t pid_;
  std::optional<std::int64_t> exit_;
};

}  // namespace

PkexecLauncher::PkexecLauncher(QString pkexec) : pkexec_(std::move(pkexec)) {}

std::expected<std::unique_ptr<ElevatedChild>, LaunchFailure> PkexecLauncher::launch(const QString& corePath,
                                                                                    const QString& argument) {
  if (!QFile::exists(pkexec_))
    return std::unexpected(LaunchFailure{std::nullopt, LaunchFailureKind::failed,
                                         QStringLiteral("pkexec not found: ") + pkexec_});
  const QByteArray exe = QFile::encodeName(pkexec_);
  const QByteArray core = QFile::encodeName(corePath);
  const QByteArray arg = QFile::encodeName(argument);
  char* const argv[] = {const_cast<char*>(exe.constData()), const_cast<char*>(core.constData()),
                        const_cast<char*>(arg.constData()), nullptr};
  // fork/exec rather than QProcess: the child is reaped by its poller, and its own process group keeps a
  // terminal's signals away from it.
  const pid_t pid = ::fork();
  if (pid < 0)
    return std::unexpected(LaunchFailure{std::nullopt, LaunchFailureKind::failed,
                                         QStringLiteral("fork: ") + QString::fromLocal8Bit(std::strerror(errno))});
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  return std::make_unique<PkexecChild>(pid);
}

}  // namespace tarvolen::elevation
