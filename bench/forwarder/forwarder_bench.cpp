// A port forwarder to a loopback echo: UDP datagrams per second (with the process's heap allocations per
// datagram) and TCP MiB/s through a `tunnels` forwarder -> tunnel -> DIRECT, next to socat forwarding the same
// way and to the echo driven directly.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/listener/tunnel/tunnel.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"
#include "tests/support/ports.h"

using testsupport::lowFreePort;

// Each benchmark starts an echo on a loopback port, puts nothing, the forwarder or socat in front
// of it, and points driveUDP or driveTCP at the resulting port. The load is the same in each case,
// so the figures differ by what lies on the path. The allocation counter covers the whole process,
// including echo and driver, but not socat, which is a separate process. Echoes are declared
// before the forwarder or socat, so they are destroyed after them.
extern char** environ;
// Counted by the replaced operator new (bench/relay/alloc_count.cpp).
extern std::atomic<uint64_t> allocations;

namespace {
using namespace korvel;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// With port 0 the kernel picks a free port, which portOf reads back.
int bound(int type, uint16_t port = 0) {
  int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Asks for 4 MiB each way, so that a burst of datagrams can queue; the kernel may grant less.
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Sends every datagram back to its sender.
struct udpEcho {
  // Members are initialized in this order, and the thread must come last because it uses fd and
  // stop as soon as it starts.
  int fd = bound(SOCK_DGRAM);
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    char b[2048];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms timeout bounds how long the thread takes to notice stop when no traffic arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      auto got = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got > 0) ::sendto(fd, b, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }};
  // Joins before closing, since the thread could otherwise poll a closed descriptor or one reused
  // by another socket.
  ~udpEcho() {
    stop = true;
    t.join();
    ::close(fd);
  }
};

// Echoes every accepted connection back on a thread of its own.
struct tcpEcho {
  // The socket is already listening when the constructor returns, so a client may connect before
  // the accept thread has run.
  int fd = [] {
    int s = bound(SOCK_STREAM);
    ::listen(s, 64);
    return s;
  }();
  std::atomic<bool> stop{false};
  // Only the accept thread appends here, and the destructor reads it after joining that thread, so
  // it needs no lock.
  std::vector<std::thread> conns;
  std::thread t{[this] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      conns.emplace_back([c] {
        std::vector<char> b(65536);
        for (;;) {
          auto n = ::read(c, b.data(), b.size());
          if (n <= 0) break;
          // A write may take only part of the block, so the rest is sent from the new offset.
          for (ssize_t off = 0; off < n;) {
            auto w = ::write(c, b.data() + off, size_t(n - off));
            if (w <= 0) break;
            off += w;
          }
        }
        ::close(c);
      });
    }
  }};
  // A connection thread ends when its read returns 0 or an error, so the clients must have closed
  // their ends or these joins keep waiting.
  ~tcpEcho() {
    stop = true;
    t.join();
    ::close(fd);
    for (auto& c : conns) c.join();
  }
};

// A socat process for as long as it lives.
struct socat {
  pid_t pid = -1;
  explicit socat(std::vector<std::string> argv) {
    // The first argument is by convention the program's name; posix_spawnp looks the program up in
    // PATH.
    argv.insert(argv.begin(), "socat");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, args.data(), environ) != 0) pid = -1;
    // Gives socat time to open its listening socket, since a datagram sent earlier would be lost.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~socat() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// The benchmark library calls a benchmark function several times, while the static's initializer
// runs once per process.
void setUpTunnel() {
  static bool once = [] {
    log::SetLevel(log::LogLevel::Silent);
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    tunnel::OnRunning();
    return true;
  }();
  (void)once;
}

// Windows of `window` 512-byte datagrams to `to`, each awaited for up to 200 ms.
void driveUDP(benchmark::State& state, uint16_t to) {
  const int window = int(state.range(0));
  int fd = bound(SOCK_DGRAM);
  auto dst = loopback(to);
  std::string d(512, 'x');
  char b[2048];
  int64_t sent = 0, back = 0;
  // Read after the socket and buffers exist, so their setup is not counted.
  uint64_t before = allocations.load();
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) {
      if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) > 0) ++sent;
    }
    // The 200 ms wait starts anew whenever something arrives. A window that lost a datagram
    // therefore ends one full timeout after its last arrival, and a late datagram is counted in a
    // later window.
    int got = 0;
    while (got < window) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) ++got;
    }
    back += got;
  }
  uint64_t allocs = allocations.load() - before;
  ::close(fd);
  state.counters["datagrams/s"] = benchmark::Counter(double(back), benchmark::Counter::kIsRate);
  // If 3200 were sent and 3168 came back, this gives 100 * 32 / 3200 = 1%. The zero checks here
  // and below avoid dividing by nothing.
  state.counters["drop%"] = sent ? 100.0 * double(sent - back) / double(sent) : 0;
  state.counters["allocs/datagram"] = back ? double(allocs) / double(back) : 0;
}

// One connection: 64 KiB out, the same 64 KiB back, per iteration. A peer still starting gets 5 s.
void driveTCP(benchmark::State& state, uint16_t to) {
  auto dst = loopback(to);
  int fd = -1;
  // 100 tries with 50 ms between them make up the 5 seconds. Each try takes a new socket, because
  // one whose connect failed is not portably reusable.
  for (int i = 0; i < 100; ++i) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) break;
    ::close(fd);
    fd = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<char> out(65536, 'y'), in(65536);
  for (auto _ : state) {
    // All 64 KiB go out before any are read, so the socket buffers on the path must hold what the
    // echo has already returned. A much larger block could leave both ends stuck in write.
    for (size_t off = 0; off < out.size();) {
      auto w = ::write(fd, out.data() + off, out.size() - off);
      if (w <= 0) return state.SkipWithError("write failed");
      off += size_t(w);
    }
    // TCP keeps no block boundaries, so the echo may come back in pieces of any size.
    for (size_t got = 0; got < in.size();) {
      auto r = ::read(fd, in.data() + got, in.size() - got);
      if (r <= 0) return state.SkipWithError("read failed");
      got += size_t(r);
    }
  }
  ::close(fd);
  // Counts one direction: an iteration adds 64 KiB, although 128 KiB cross the client's socket.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(out.size()));
}

void BM_UDPEchoDirect(benchmark::State& state) {
  udpEcho e;
  driveUDP(state, portOf(e.fd));
}
BENCHMARK(BM_UDPEchoDirect)->Arg(1)->Arg(32)->UseRealTime();

void BM_UDPThroughForwarder(benchmark::State& state) {
  setUpTunnel();
  udpEcho e;
  // The forwarder listens on port 0, so its real port is taken from Address() afterwards.
  auto f = listener::tunnel::NewUDP("127.0.0.1:0", "127.0.0.1:" + std::to_string(portOf(e.fd)), "", tunnel::Tunnel());
  if (!f) return state.SkipWithError(f.error().Text().c_str());
  driveUDP(state, HostPort::Parse((*f)->Address())->Port());
}
BENCHMARK(BM_UDPThroughForwarder)->Arg(1)->Arg(32)->UseRealTime();

void BM_UDPThroughSocat(benchmark::State& state) {
  udpEcho e;
  uint16_t p = lowFreePort();
  // Without the fork option socat serves a single peer, which suits the one socket driveUDP uses;
  // each call starts a new socat.
  socat s({"UDP4-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr",
           "UDP4:127.0.0.1:" + std::to_string(portOf(e.fd))});
  driveUDP(state, p);
}
BENCHMARK(BM_UDPThroughSocat)->Arg(1)->Arg(32)->UseRealTime();

void BM_TCPEchoDirect(benchmark::State& state) {
  tcpEcho e;
  driveTCP(state, portOf(e.fd));
}
BENCHMARK(BM_TCPEchoDirect)->UseRealTime();

void BM_TCPThroughForwarder(benchmark::State& state) {
  setUpTunnel();
  tcpEcho e;
  auto f = listener::tunnel::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(portOf(e.fd)), "", tunnel::Tunnel());
  if (!f) return state.SkipWithError(f.error().Text().c_str());
  driveTCP(state, HostPort::Parse((*f)->Address())->Port());
}
BENCHMARK(BM_TCPThroughForwarder)->UseRealTime();

void BM_TCPThroughSocat(benchmark::State& state) {
  tcpEcho e;
  uint16_t p = lowFreePort();
  // This socat accepts one connection and driveTCP opens just one, so the port must not be probed
  // beforehand.
  socat s({"TCP4-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr",
           "TCP4:127.0.0.1:" + std::to_string(portOf(e.fd))});
  driveTCP(state, p);
}
BENCHMARK(BM_TCPThroughSocat)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
