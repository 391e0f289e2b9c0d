// Datagrams per second through the SOCKS5 UDP port -> tunnel -> DIRECT -> a loopback UDP echo, next to the same
// echo driven directly. The client keeps a window of datagrams in flight; what does not come back within the
// wait is counted as dropped.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "korvel/adapter/adapter.h"
#include "korvel/adapter/outbound/builtin.h"
#include "korvel/listener/socks/socks.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace {
using namespace korvel;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int boundSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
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

// Sends every datagram back to its sender, on a thread of its own.
struct echo {
  int fd = boundSocket();
  std::atomic<bool> stop{false};
  std::thread t{[this] {
    char b[2048];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t n = sizeof from;
      auto got = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got > 0) ::sendto(fd, b, size_t(got), 0, reinterpret_cast<sockaddr*>(&from), n);
    }
  }};
  ~echo() {
    stop = true;
    t.join();
    ::close(fd);
  }
};

// The SOCKS port on 127.0.0.1 with the tunnel routing to DIRECT.
struct socksPort {
  std::shared_ptr<listener::socks::UDPListener> udp;
  uint16_t port = 0;
  socksPort() {
    log::SetLevel(log::LogLevel::Silent);
    inbound::SetAllowedIPs({*Prefix::Parse("0.0.0.0/0")});
    tunnel::UpdateProxies({{"DIRECT", adapter::NewProxy(outbound::NewDirect())}}, {});
    tunnel::OnRunning();
    udp = *listener::socks::NewUDP("127.0.0.1:0", tunnel::Tunnel());
    port = HostPort::Parse(udp->Address())->Port();
  }
};

// One run: windows of `window` datagrams of `size` payload bytes to `to`, each window awaited for up to 200 ms.
void drive(benchmark::State& state, uint16_t to, const std::string& header) {
  const int window = int(state.range(0));
  const size_t size = 512;
  int fd = boundSocket();
  auto dst = loopback(to);
  std::string d = header + std::string(size, 'x');
  char b[2048];
  int64_t sent = 0, back = 0;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i) {
      if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst) > 0) ++sent;
    }
    int got = 0;
    while (got < window) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) break;
      while (::recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) ++got;
    }
    back += got;
  }
  ::close(fd);
  state.SetItemsProcessed(back);
  state.counters["datagrams/s"] = benchmark::Counter(double(back), benchmark::Counter::kIsRate);
  state.counters["dropped"] = double(sent - back);
  state.counters["drop%"] = sent ? 100.0 * double(sent - back) / double(sent) : 0;
}

void BM_EchoDirect(benchmark::State& state) {
  echo e;
  drive(state, portOf(e.fd), "");
}
BENCHMARK(BM_EchoDirect)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

void BM_EchoThroughSocksUDP(benchmark::State& state) {
  static socksPort port;
  echo e;
  uint16_t p = portOf(e.fd);
  std::string header = {0, 0, 0, 1, 127, 0, 0, 1, char(p >> 8), char(p & 0xff)};
  drive(state, port.port, header);
}
BENCHMARK(BM_EchoThroughSocksUDP)->Arg(1)->Arg(16)->Arg(64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
