// Linux socket calls the kernel's connections need beyond Asio: a non-blocking datagram receive that
// reports oversized datagrams, and SO_REUSEADDR.
#pragma once

#include <cstddef>
#include <span>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace platform::net {

struct RecvResult {
  size_t n = 0;
  korvel::HostPort from;
  // The datagram was longer than the buffer (its tail is lost).
  bool truncated = false;
  // Nothing to receive yet: wait for readability and try again.
  bool wouldBlock = false;
  korvel::Error err;
};

// The address of an IPv4 or IPv6 socket address; an IPv6 scope id becomes the zone ("" for 0). Other
// families give the invalid address.
korvel::HostPort HostPortFromSockaddr(const void* sa);

// One recvmsg with MSG_DONTWAIT; an IPv6 sender's scope id becomes its zone (empty for 0).
RecvResult RecvFrom(int fd, std::span<std::byte> buf);

// Sets SO_REUSEADDR to 1.
korvel::Error SetReuseAddr(int fd);

}  // namespace platform::net
