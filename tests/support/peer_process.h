// Starts a real peer program (openssl s_server, unbound, nginx, ...) for a test and stops it at the end.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ports.h"

// Runs one child program per object and ends it with the object, so a test cannot leave its peer
// behind. A spawn that succeeds only means the child exists, so a test polls with WaitListening
// before it connects to a TCP peer. The dnsmasq helper returns a heap object, and its child runs
// until the caller deletes it.
extern char** environ;

namespace testsupport {

class PeerProcess {
 public:
  PeerProcess() = default;
  explicit PeerProcess(std::vector<std::string> argv) { Start(std::move(argv)); }
  // Two copies would hold the same pid, and both would signal and reap it.
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { Stop(); }

  // One pid is kept, so a running child needs Stop before the next Start.
  bool Start(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Keep the test's output readable: the peer's chatter goes nowhere.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn leaves the pid unspecified; -1 makes Stop a no-op.
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  void Stop() {
    // kill with 0 or -1 would signal a whole group or every process it may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    // waitpid gives 0 while the child still runs, so it gets up to 200 x 10 ms = 2 s to exit.
    for (int i = 0; i < 200 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A child reaped in the loop gives -1 here, which skips SIGKILL.
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits (up to `limit`) until something accepts TCP connections on ip:port.
inline bool WaitListening(const char* ip, int port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Each attempt takes a new socket, since one whose connect failed is not portably reusable.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
    if (rc == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// dnsmasq on 127.0.0.1:port that knows only hostRecord ("name,address") and asks no one else.
inline PeerProcess* StartDnsmasq(uint16_t port, const std::string& hostRecord) {
  std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                   "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                   "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
                                   "--host-record=" + hostRecord};
  // Started by root, dnsmasq would otherwise switch to an unprivileged user.
  if (geteuid() == 0) args.push_back("--user=root");
  return new PeerProcess(args);
}

}  // namespace testsupport
