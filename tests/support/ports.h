// Loopback TCP ports for tests that start their own servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace testsupport {

// A TCP port in 20000-32767 that nothing listens on (below the ephemeral range), or 0 when none was found.
inline int lowFreePort() {
  std::random_device rd;
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int i = 0; i < 200; ++i) {
    const int port = pick(rd);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

}  // namespace testsupport
