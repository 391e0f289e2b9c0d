// Relays between a client on the host's loopback and a server reached through sockets the test makes (in a
// network namespace, say).
//
// A UDP relay between a client on the host's loopback and a server reached through a socket the test gives (one
// of a network namespace, say), which can drop chosen packets, fall silent or rebind as a NAT does. Each packet it
// sees is recorded with its direction and time, unless told not to.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace testsupport {

// A UDP socket on a port of its own, connected to 127.0.0.1:port: the relay's upstream towards a loopback server.
inline int LoopbackUDPTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

class UDPRelay {
 public:
  struct Seen {
    bool toServer;
    std::vector<uint8_t> packet;
    std::chrono::steady_clock::time_point at;
    bool dropped;
  };
  // Returns true to drop the packet; the count is the packets of that direction seen before it.
  using Filter = std::function<bool(bool toServer, const std::vector<uint8_t>& packet, int count)>;

  // upstream: makes a UDP socket connected to the server; called again whenever the client's address changes,
  // so that each client socket reaches the server from a port of its own, as it would without the relay.
  // Changes a packet after it was logged and before it passes on.
  using Rewrite = std::function<void(bool toServer, std::vector<uint8_t>& packet)>;

  UDPRelay(std::function<int()> upstream, Filter filter = {}, Rewrite rewrite = {})
      : newUp_(std::move(upstream)), up_(newUp_()), filter_(std::move(filter)), rewrite_(std::move(rewrite)) {
    down_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(down_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(down_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UDPRelay() {
    stop_ = true;
    thread_.join();
    ::close(down_);
    ::close(up_);
  }

  uint16_t Port() const { return port_; }
  // A NAT that rebinds: once this many more bytes have passed (both ways), the server hears the client from a new
  // upstream socket, and so a new port, while the client's side stays as it was.
  void RebindAfter(uint64_t bytes) { rebindAt_ = passed_.load() + bytes; }
  int Rebinds() const { return rebinds_.load(); }
  // Bulk transfers: the packets are not kept.
  void StopLogging() { logging_ = false; }
  // While silent, nothing passes either way.
  void SetSilent(bool v) { silent_ = v; }
  std::vector<Seen> Log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  void run() {
    sockaddr_in client{};
    bool known = false;
    int counts[2] = {0, 0};
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{down_, POLLIN, 0}, {up_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0) continue;
        const bool toServer = i == 0;
        if (toServer) {
          if (known && (from.sin_port != client.sin_port || from.sin_addr.s_addr != client.sin_addr.s_addr)) {
            ::close(up_);
            up_ = newUp_();
          }
          client = from, known = true;
        }
        std::vector<uint8_t> pkt(buf.begin(), buf.begin() + n);
        bool drop = silent_ || (filter_ && filter_(toServer, pkt, counts[i]));
        ++counts[i];
        if (logging_) {
          std::lock_guard lk(mu_);
          log_.push_back({toServer, pkt, std::chrono::steady_clock::now(), drop});
        }
        if (drop) continue;
        if (rewrite_) rewrite_(toServer, pkt);
        const uint64_t total = passed_ += pkt.size();
        uint64_t at = rebindAt_.load();
        if (at > 0 && total >= at && rebindAt_.compare_exchange_strong(at, 0)) {
          ::close(up_);
          up_ = newUp_();
          ++rebinds_;
        }
        if (toServer) {
          ::send(up_, pkt.data(), pkt.size(), 0);
        } else if (known) {
          ::sendto(down_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
        }
      }
    }
  }

  std::function<int()> newUp_;
  int up_;
  int down_ = -1;
  uint16_t port_ = 0;
  Filter filter_;
  Rewrite rewrite_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<bool> logging_{true};
  std::atomic<uint64_t> passed_{0}, rebindAt_{0};
  std::atomic<int> rebinds_{0};
  std::mutex mu_;
  std::vector<Seen> log_;
  std::thread thread_;
};

// A TCP relay: each connection accepted on the host's loopback is carried over a new socket from connect().
class TCPRelay {
 public:
  // Sees what passes: the connection's number (in accept order), its direction and the bytes.
  using Tap = std::function<void(int conn, bool toServer, const uint8_t* data, size_t n)>;
  // connect: a connected TCP socket to the server, or -1.
  explicit TCPRelay(std::function<int()> connect, Tap tap = {}) : connect_(std::move(connect)), tap_(std::move(tap)) {
    ln_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ln_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(ln_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(ln_, 16);
    socklen_t n = sizeof a;
    ::getsockname(ln_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { accept(); });
  }
  ~TCPRelay() {
    stop_ = true;
    thread_.join();
    for (auto& t : pipes_) t.join();
    ::close(ln_);
  }
  uint16_t Port() const { return port_; }

 private:
  void accept() {
    while (!stop_) {
      pollfd p{ln_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(ln_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      int s = connect_();
      if (s < 0) {
        ::close(c);
        continue;
      }
      const int id = conns_++;
      pipes_.emplace_back([this, c, s, id] { pipe(c, s, id); });
    }
  }
  void pipe(int a, int b, int id) {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
        if (n <= 0) {
          done = true;
          break;
        }
        if (tap_) tap_(id, i == 0, buf.data(), size_t(n));
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(fds[1 - i].fd, buf.data() + off, size_t(n - off));
          if (w <= 0) {
            done = true;
            break;
          }
          off += w;
        }
      }
      if (done) break;
    }
    ::close(a);
    ::close(b);
  }

  std::function<int()> connect_;
  Tap tap_;
  int conns_ = 0;
  int ln_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> pipes_;
  std::thread thread_;
};

}  // namespace testsupport
