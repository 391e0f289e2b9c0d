// Starting a child that must not outlive this process: the child is forked from one thread that lives as long as
// the process, since the kernel's parent-death signal follows the forking thread, not the process.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::launcher {

struct Launched {
  pid_t pid = -1;
  std::string error;  // empty when pid is set
};

// Runs the program open at `programFd` with argv [argv0, arg] and the environment and working directory of this
// process, where each "NAME=value" of `env` replaces or adds that variable. Standard error becomes `stderrFd`;
// standard input and output are inherited; no other descriptor is. The child is killed when this process ends.
Launched launch(int programFd, const std::string& argv0, const std::string& arg, int stderrFd,
                const std::vector<std::string>& env = {});

// In a forked child before exec: the child is killed with the thread it was forked from, and ends at once (code
// 127) when the parent it was forked from is already gone, as no signal would then come. Only async-signal-safe
// calls; 0, or the errno of arming the signal.
int armParentDeathSignal(pid_t expectedParent);

// strerror(code) + " (os error <code>)".
std::string osError(int code);

}  // namespace platform::launcher
