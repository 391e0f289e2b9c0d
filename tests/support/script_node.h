// A Python node of tests/support on a free port: started with "--port <p> --log <log>" and the given
// arguments, it says "READY <port>" on its first line once it listens; killed when dropped.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/ports.h"

extern char** environ;

namespace testsupport {

class ScriptNode {
 public:
  ScriptNode(const std::string& script, std::vector<std::string> args, const std::string& log) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", std::to_string(lowFreePort()), "--log", log};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    FILE* out = ::fdopen(fds[0], "r");
    char line[128] = {};
    int port = 0;
    if (out && std::fgets(line, sizeof line, out) && std::sscanf(line, "READY %d", &port) == 1)
      Port = static_cast<uint16_t>(port);
    if (out) std::fclose(out);
  }
  ScriptNode(const ScriptNode&) = delete;
  ScriptNode& operator=(const ScriptNode&) = delete;
  ~ScriptNode() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  uint16_t Port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace testsupport
