// Starting a child that must not outlive this process: the child is forked from one thread that lives as long as
// the process, since the kernel's parent-death signal follows the forking thread, not the process.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform::launcher {

struct Launched {
  pid_t pid = -1;
  std::string error;  // empty when pid is set
};

// Runs the program open at `programFd` with argv [argv0, arg] and the environment and working directory of this
// process. Standard error becomes `stderrFd`; standard input and output are inherited; no other descriptor is.
// The child is killed when this process ends.
Launched launch(int programFd, const std::string& argv0, const std::string& arg, int stderrFd);

// strerror(code) + " (os error <code>)".
std::string osError(int code);

}  // namespace platform::launcher
