// Shared pieces of the harvelin tests: running coroutines, the Python node as a child process, free low ports
// and small byte helpers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvel/common/base/runtime.h"
#include "tests/support/await.h"
#include "korvel/common/net/socket.h"
#include "tests/support/ports.h"

extern char** environ;

namespace korvel::harveltest {

using testsupport::bindsNow;
using testsupport::lowFreePort;

using testsupport::await;
using testsupport::start;

inline std::span<const std::byte> bytesOf(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::span<const uint8_t> u8(const std::vector<uint8_t>& v) { return v; }

// A directory of the test's own, removed at the end.
struct TempDir {
  std::string path;
  explicit TempDir(const std::string& tag) {
    static std::atomic<int> n{0};
    path = (std::filesystem::temp_directory_path() /
            ("harvelin-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++)))
               .string();
    std::filesystem::create_directories(path);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string readFile(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The Python node of tests/support, started on a free port; Port and PublicKey come from its READY line.
class Node {
 public:
  explicit Node(std::vector<std::string> extra, const std::string& logPath = {}) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::string script = std::string(TARVOLEN_SOURCE_DIR) + "/tests/support/harvelin_node.py";
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--port", std::to_string(lowFreePort())};
    if (!logPath.empty()) argv.insert(argv.end(), {"--log", logPath});
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Node() {
    if (out_) std::fclose(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits for the READY line: nodes started together come up together.
  bool Ready() {
    if (Port == 0 && pid_ > 0 && out_) {
      char line[256] = {};
      if (std::fgets(line, sizeof line, out_)) {
        char key[128] = {};
        int port = 0;
        if (std::sscanf(line, "READY %d %127s", &port, key) == 2) {
          Port = static_cast<uint16_t>(port);
          PublicKey = key;
        }
      }
      std::fclose(out_);
      out_ = nullptr;
    }
    return Port != 0;
  }

  uint16_t Port = 0;
  std::string PublicKey;

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A node's private key for tests that need a fixed one, and its public key (RFC 7748, 6.1 Bob).
inline constexpr const char* kNodePrivateHex = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
inline constexpr const char* kNodePublicB64 = "3p7bfXt9wbTTW2HC7OQ1Nz+DQ8hbeGdNrfx+FG+IK08=";

}  // namespace korvel::harveltest
