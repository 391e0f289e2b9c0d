// Loopback DNS peers of the tests: a scripted server in this process and a dnsmasq child process.
#pragma once

#include <atomic>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "tests/korvel/dns/testutil.h"
#include "tests/support/ports.h"

// Gives DNS tests two peers on loopback: an in-process server that replies with what a callback
// returns, and a child process with fixed records. The scripted server binds its sockets in the
// constructor, then one thread polls both and passes each query through handle(), which records it
// under a mutex before the callback runs. Tests read that record and the atomic counters from
// their own thread. The child lives as long as its object and inherits this process's environment
// through environ, which POSIX leaves to the program to declare.
extern char** environ;

namespace korvel::dns::test {

using testsupport::bindsNow;
using testsupport::lowFreePort;

// Answers UDP and TCP queries on one port of 127.0.0.1 with what the handler returns (several replies allowed).
class scriptServer {
 public:
  using Handler = std::function<std::vector<Msg>(const Msg& q, bool tcp)>;
  // TCP binds first with port 0, so the kernel picks a free port; getsockname puts it into a, and
  // UDP then tries the same number. If that one is taken, both sockets are closed and another port
  // is tried, up to 20 times.
  explicit scriptServer(Handler h) : h_(std::move(h)) {
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
      tcp_ = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      listen(tcp_, 16);
      socklen_t len = sizeof a;
      getsockname(tcp_, reinterpret_cast<sockaddr*>(&a), &len);
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
      if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        port = ntohs(a.sin_port);
      } else {
        close(tcp_);
        close(udp_);
      }
    }
    // Started in the body, when mu_ and received_, declared after thread_, already exist.
    thread_ = std::thread([this] { run(); });
  }
  // Joins before closing, so run() never polls a closed descriptor.
  ~scriptServer() {
    stop_ = true;
    thread_.join();
    close(tcp_);
    close(udp_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  std::vector<std::pair<Msg, bool>> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }

  uint16_t port = 0;
  std::atomic<int> udpQueries{0}, tcpQueries{0};

 private:
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The 20 ms limit is what lets an idle thread notice stop_.
      if (poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n > 0) {
          Msg q(buf, buf + n);
          udpQueries++;
          // An empty list sends nothing, which the client sees as a timeout.
          for (auto& r : handle(q, false)) sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
      // Served on this same thread: UDP queries wait until the connection ends.
      if (fds[1].revents & POLLIN) serveTCP(accept(tcp_, nullptr, nullptr));
    }
  }
  void serveTCP(int c) {
    if (c < 0) return;
    // An idle client would otherwise hold the only thread, and with it the destructor's join.
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (;;) {
      uint8_t lb[2];
      if (!readFull(c, lb, 2)) break;
      // DNS over TCP puts a two-byte big-endian length first: 1, 2 means 258 bytes.
      Msg q(size_t(lb[0]) << 8 | lb[1]);
      if (!readFull(c, q.data(), q.size())) break;
      tcpQueries++;
      for (auto& r : handle(q, true)) {
        uint8_t h[2] = {uint8_t(r.size() >> 8), uint8_t(r.size())};
        (void)!send(c, h, 2, MSG_NOSIGNAL);
        (void)!send(c, r.data(), r.size(), MSG_NOSIGNAL);
      }
    }
    close(c);
  }
  static bool readFull(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  std::vector<Msg> handle(const Msg& q, bool tcp) {
    {
      // The lock ends before the handler runs, so a handler may be slow or call Received() without
      // a deadlock.
      std::lock_guard lk(mu_);
      received_.emplace_back(q, tcp);
    }
    return h_(q, tcp);
  }

  Handler h_;
  int tcp_ = -1, udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::pair<Msg, bool>> received_;
};

// dnsmasq serving only its own records: h.test (A and AAAA), t.test (TXT).
class dnsmasq {
 public:
  explicit dnsmasq(std::string listen = "127.0.0.1", uint16_t p = 0)
      : ip(std::move(listen)), port(p ? p : lowFreePort()) {
    std::vector<std::string> args = {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                                     "--bind-interfaces", "--pid-file=", "--log-facility=/dev/null",
                                     "--port=" + std::to_string(port), "--listen-address=" + ip, "--local-ttl=300",
                                     "--host-record=h.test,10.1.2.4,fd00::4", "--txt-record=t.test,hello world"};
    if (geteuid() == 0) args.push_back("--user=root");
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must not change from here on.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A successful spawn does not mean the port is open yet; callers have to retry their first
    // query.
    if (access(argv[0], X_OK) != 0 || posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~dnsmasq() {
    // The guard matters: kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  std::string Addr() const { return ip + ":" + std::to_string(port); }

  std::string ip;
  uint16_t port;

 private:
  pid_t pid_ = -1;
};

}  // namespace korvel::dns::test
