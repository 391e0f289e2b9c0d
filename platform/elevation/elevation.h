// Starting the core with administrator rights: pkexec here. The launch returns at once; the authorisation prompt
// runs in the launched pkexec, whose early exit tells a declined or refused prompt.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <QString>

namespace tarvolen::elevation {

// How a launch failed, in the service layer's terms.
enum class LaunchFailureKind { missing, denied, cancelled, failed };

struct LaunchFailure {
  // The system error code when the launch call itself failed (file not found 2/3, access denied 5, blocked by
  // policy 1260, cancelled 1223, ...); none for a failure described by `message` alone.
  std::optional<std::uint32_t> code;
  LaunchFailureKind kind = LaunchFailureKind::failed;
  QString message;
};

// The kind that a launch error code stands for.
LaunchFailureKind launchFailureKindFromCode(std::uint32_t code);

// One process started with administrator rights.
class ElevatedChild {
 public:
  virtual ~ElevatedChild() = default;
  virtual qint64 pid() const = 0;
  // The exit code once the process has ended (-1 when it cannot be read), none while it runs.
  virtual std::optional<std::int64_t> pollExit() = 0;
  // Asks the system to end the process; a process of another user may refuse.
  virtual void terminate() = 0;
  // What an exit before the core connected means beyond a plain exit: the prompt declined or refused.
  virtual std::optional<LaunchFailure> earlyExitMeaning(std::int64_t exitCode) const = 0;
};

class ElevatedLauncher {
 public:
  virtual ~ElevatedLauncher() = default;
  virtual std::expected<std::unique_ptr<ElevatedChild>, LaunchFailure> launch(const QString& corePath,
                                                                              const QString& argument) = 0;
};

// pkexec's exits before it ran the program: 126 the prompt was dismissed, 127 not authorised.
std::optional<LaunchFailure> pkexecExitMeaning(std::int64_t exitCode);

// Runs `pkexec <corePath> <argument>` (no shell; the pkexec path injectable).
class PkexecLauncher final : public ElevatedLauncher {
 public:
  explicit PkexecLauncher(QString pkexec = QStringLiteral("/usr/bin/pkexec"));
  std::expected<std::unique_ptr<ElevatedChild>, LaunchFailure> launch(const QString& corePath,
                                                                      const QString& argument) override;

 private:
  QString pkexec_;
};

}  // namespace tarvolen::elevation
