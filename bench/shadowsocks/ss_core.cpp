// The pieces of run.sh that are not off the shelf:
//   ss_core serve <config file>   runs the kernel (mixed port and listeners) on that configuration until standard input closes
//   ss_core echo                  a UDP echo on loopback: prints its port, serves until standard input closes
//   ss_core udp <port> <seconds>  datagrams per second through the UDP forwarder at that loopback port, with a
//                                 window of datagrams in flight; what does not come back in time is lost
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "korvel/adapter/inbound/inbound.h"
#include "korvel/common/base/runtime.h"
#include "korvel/hub/executor/executor.h"
#include "korvel/listener/legacy/legacy.h"
#include "korvel/listener/patch/patch.h"
#include "korvel/log/log.h"
#include "korvel/tunnel/tunnel.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;

void waitStdin() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int serve(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string doc = ss.str();
  auto cfg = boost::asio::co_spawn(runtime::Strand(),
                                   hub::executor::ParseWithBytes(std::span<const uint8_t>(
                                       reinterpret_cast<const uint8_t*>(doc.data()), doc.size())),
                                   boost::asio::use_future)
                 .get();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  hub::executor::ApplyConfig(*cfg, true);
  const auto& g = (*cfg)->General;
  listener::SetAllowLan(g.AllowLan);
  listener::SetBindAddress(g.BindAddress);
  inbound::SetSkipAuthPrefixes(g.SkipAuthPrefixes);
  inbound::SetAllowedIPs(g.LanAllowedIPs);
  inbound::SetDisAllowedIPs(g.LanDisAllowedIPs);
  listener::PatchInboundListeners((*cfg)->Listeners, tunnel::Tunnel(), true);
  if (auto e = listener::ReCreateMixed(g.MixedPort, tunnel::Tunnel())) {
    std::fprintf(stderr, "mixed port: %s\n", e.Text().c_str());
    return 1;
  }
  std::cout << "ready" << std::endl;
  waitStdin();
  listener::PatchInboundListeners({}, tunnel::Tunnel(), true);
  listener::ReCreateMixed(0, tunnel::Tunnel());
  hub::executor::Shutdown();
  return 0;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int udpSocket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int buf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  return fd;
}

int echo() {
  int fd = udpSocket();
  sockaddr_in a{};
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    char b[2048];
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t got = ::recvfrom(fd, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (got > 0) ::sendto(fd, b, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  std::cout << ntohs(a.sin_port) << std::endl;
  waitStdin();
  stop = true;
  t.join();
  ::close(fd);
  return 0;
}

// Keeps `window` datagrams in flight: each answer (or a wait of 200 ms with nothing) sends the next.
int drive(uint16_t port, double seconds) {
  constexpr int window = 32;
  constexpr size_t size = 512;
  int fd = udpSocket();
  auto to = loopback(port);
  char out[size], in[2048];
  std::memset(out, 'x', size);
  auto send = [&] { ::sendto(fd, out, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
  // One answer first, so the forwarder's session is up before the clock runs.
  for (int i = 0; i < 50; ++i) {
    send();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && ::recv(fd, in, sizeof in, 0) > 0) break;
  }
  for (int i = 0; i < window; ++i) send();
  int64_t sent = window, back = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) > 0) {
      if (::recv(fd, in, sizeof in, 0) > 0) ++back;
    }
    send();
    ++sent;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f %lld %lld\n", static_cast<double>(back) / took, static_cast<long long>(sent),
              static_cast<long long>(back));
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "serve" && argc == 3) return serve(argv[2]);
  if (role == "echo") return echo();
  if (role == "udp" && argc == 4) return drive(static_cast<uint16_t>(std::stoi(argv[2])), std::stod(argv[3]));
  std::fprintf(stderr, "usage: %s serve <config> | echo | udp <port> <seconds>\n", argv[0]);
  return 2;
}
