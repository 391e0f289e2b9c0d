// The core's processes as the controller holds them: the plain child (its own process group, ended with the
// application) and the elevated one (polled for its exit), with where the core lives and what it is given.
#pragma once

#include <cstdint>
#include <memory>

#include <QProcess>
#include <QString>

#include "app/core_link/core_failure.h"
#include "app/state/utils/one_shot.h"
#include "app/state/utils/clock.h"
#include "platform/elevation/elevation.h"
#include "platform/service/helper_service.h"

namespace tarvolen::corelink {

// "tarvolenCore" in the directory of the running executable.
QString coreExecutablePath();
// The core's one argument for a pipe name: its socket path here.
QString coreArgument(const QString& pipeName);

// "ShellExecuteExW: Win32 <code>" with the kind of the code's table.
CoreFailure elevationFailureFromCode(std::uint32_t code);
// A launcher's failure as the core link reports it.
CoreFailure elevationFailure(const elevation::LaunchFailure& failure);

// A core started as a plain child: the exit code is a one-shot signal; the object stays alive until the
// process has been reaped.
class CoreChildProcess : public std::enable_shared_from_this<CoreChildProcess> {
 public:
  static std::shared_ptr<CoreChildProcess> create();
  ~CoreChildProcess();

  // Starts `program` with `argument`, no shell, in its own process group and with the death signal of the parent
  // set; the failure text when it cannot be started.
  std::optional<QString> start(const QString& program, const QString& argument);
  qint64 pid() const { return pid_; }
  std::shared_ptr<state::OneShot<std::int64_t>> exitSignal() const { return exit_; }
  // SIGKILL to its process group; nothing once it has exited.
  void kill();
  // Decoded, non-empty chunks of its standard error.
  void onStderr(std::function<void(const QString&)> callback) { stderr_ = std::move(callback); }

 private:
  CoreChildProcess();
  std::unique_ptr<QProcess> process_;
  qint64 pid_ = 0;
  std::shared_ptr<state::OneShot<std::int64_t>> exit_ = state::OneShot<std::int64_t>::make();
  std::function<void(const QString&)> stderr_;
  std::shared_ptr<CoreChildProcess> selfUntilReaped_;
};

// A core started with administrator rights, polled every 100 ms for its exit until seen or closed.
class ElevatedProcess : public std::enable_shared_from_this<ElevatedProcess> {
 public:
  static std::shared_ptr<ElevatedProcess> create(std::unique_ptr<elevation::ElevatedChild> child, state::Clock& clock);
  ~ElevatedProcess();

  std::shared_ptr<state::OneShot<std::int64_t>> exitSignal() const { return exit_; }
  elevation::ElevatedChild& child() { return *child_; }
  bool closed() const { return closed_; }
  void terminate();
  // Once: marks closed and stops the poller.
  void close();

 private:
  ElevatedProcess(std::unique_ptr<elevation::ElevatedChild> child, state::Clock& clock);
  void poll();

  std::unique_ptr<elevation::ElevatedChild> child_;
  state::Clock& clock_;
  std::shared_ptr<state::OneShot<std::int64_t>> exit_ = state::OneShot<std::int64_t>::make();
  state::Clock::TimerId timer_ = 0;
  bool closed_ = false;
};

}  // namespace tarvolen::corelink
