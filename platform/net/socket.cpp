/*
 * Receives datagrams without blocking and converts kernel socket addresses into HostPort values.
 * RecvFrom() makes the call, sorts the outcome into data, nothing yet or an error, and passes the
 * sender's address to HostPortFromSockaddr(). The caller owns both the descriptor and the buffer.
 */
#include "platform/net/socket.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

namespace platform::net {

korvel::HostPort HostPortFromSockaddr(const void* sa) {
  auto family = static_cast<const sockaddr*>(sa)->sa_family;
  if (family == AF_INET) {
    auto* a = static_cast<const sockaddr_in*>(sa);
    return korvel::HostPort(korvel::IP::FromBytes(reinterpret_cast<const uint8_t*>(&a->sin_addr), 4),
                            ntohs(a->sin_port));
  }
  if (family == AF_INET6) {
    auto* a = static_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &a->sin6_addr, 16);
    // The zone is the number in decimal, so scope id 3 gives "3", not an interface name.
    std::string zone = a->sin6_scope_id ? std::to_string(a->sin6_scope_id) : std::string();
    return korvel::HostPort(korvel::IP::V6(b, std::move(zone)), ntohs(a->sin6_port));
  }
  return {};
}

RecvResult RecvFrom(int fd, std::span<std::byte> buf) {
  RecvResult r;
  sockaddr_storage ss{};
  iovec iov{buf.data(), buf.size()};
  msghdr msg{};
  msg.msg_name = &ss;
  msg.msg_namelen = sizeof ss;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t n;
  do {
    // MSG_DONTWAIT applies to this call alone and leaves the descriptor's own mode unchanged.
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.wouldBlock = true;
    } else {
      r.err = korvel::ErrorFromErrno(errno);
    }
    return r;
  }
  // With MSG_TRUNC the return value is the datagram's real length.
  r.truncated = (msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > buf.size();
  // A 2000-byte datagram in a 1500-byte buffer gives n = 1500 with truncated set. An empty
  // datagram gives n = 0 without an error.
  r.n = r.truncated ? buf.size() : static_cast<size_t>(n);
  r.from = HostPortFromSockaddr(&ss);
  return r;
}

korvel::Error SetReuseAddr(int fd) {
  int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return korvel::ErrorFromErrno(errno);
  return {};
}

}  // namespace platform::net
