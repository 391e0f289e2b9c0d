// Starting an outside program with administrator rights through the shell's "runas" verb, and the tools page's
// loopback tool that it starts from beside the executable. The shell is a seam: this desktop has none, so the
// loopback entry never shows here and the tap does nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QString>

namespace tarvolen::settings {

// The shell's execute call: verb, file, parameters, working directory (none for a bare name) and show command,
// all as native UTF-16 strings; returns the shell's result code (above 32 on success).
class RunAsShell {
 public:
  virtual ~RunAsShell() = default;
  virtual std::int64_t execute(const std::u16string& verb, const std::u16string& file,
                               const std::u16string& parameters, const std::optional<std::u16string>& directory,
                               int showCommand) = 0;
};

// The platform's shell, loaded once; none on this desktop.
RunAsShell* windowsShellLibrary();

struct RunElevatedHooks {
  std::function<bool(const QString&)> fileExists;
  // (message, error level: true; warning: false); the application logger when not set.
  std::function<void(const QString&, bool)> log;
};

// True when the shell reports success. A target with a path separator (or absolute) that is no file is logged and
// refused without starting anything; a bare name goes to the shell as it is, trimmed, with no working directory.
bool runElevated(RunAsShell& shell, const QString& target, const QString& arguments = {}, int showCommand = 0,
                 const RunElevatedHooks& hooks = {});

inline constexpr const char* kLoopbackToolName = "EnableLoopback.exe";
// The loopback tool's path beside the executable.
QString loopbackToolPath();
// Shown only where a shell exists and the tool lies beside the executable.
bool loopbackToolAvailable();
// The loopback entry's tap: the tool started elevated with show command 1; nothing without a shell.
void openLoopbackTool();

}  // namespace tarvolen::settings
