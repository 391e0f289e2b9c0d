// Loopback ports for tests that start their own servers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace testsupport {

// Whether a socket of `type` (SOCK_STREAM, SOCK_DGRAM) binds 127.0.0.1:`port` now.
inline bool bindsNow(int type, uint16_t port) {
  const int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port of 127.0.0.1 free for TCP and UDP now, in 20000-31999: below the ephemeral range, so no outgoing
// socket takes it first. Each process walks its own sequence from a start set by its pid, so parallel test
// processes rarely meet and one process never hands the same port out twice in a row.
inline uint16_t lowFreePort() {
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (;;) {
    const auto port = static_cast<uint16_t>(20000 + next.fetch_add(1) % 12000);
    if (bindsNow(SOCK_STREAM, port) && bindsNow(SOCK_DGRAM, port)) return port;
  }
}

}  // namespace testsupport
