/*
 * Sends echo requests to one destination and reads the answers through a connected, non-blocking
 * ICMP datagram socket. Open prepares the descriptor and hands it to the asio socket; after that
 * Send and Close only post work to the strand, while Read touches the socket directly and so has
 * to be spawned there. The posted tasks hold a shared pointer, which keeps the socket alive until
 * they have run.
 */
#include "korvel/listener/sing_tun/ping.h"

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "korvel/common/base/runtime.h"

namespace korvel::listener::sing_tun {

namespace asio = boost::asio;

PingRoute::PingRoute(IP dst) : dst_(std::move(dst)), strand_(runtime::Strand()), sock_(runtime::Executor()) {}
// Nothing reads any more once the last owner is gone.
PingRoute::~PingRoute() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Result<std::shared_ptr<PingRoute>> PingRoute::Open(const IP& destination, const dialer::ControlFn& control) {
  // Unmapped first, so that an IPv4-mapped IPv6 address gets an IPv4 socket and the 4-byte copy
  // below.
  const IP d = destination.Unmap();
  const int family = d.Is4() ? AF_INET : AF_INET6;
  const int proto = d.Is4() ? static_cast<int>(IPPROTO_ICMP) : static_cast<int>(IPPROTO_ICMPV6);
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  if (control) {
    // Runs before connect, because connect already picks the route and the source address.
    if (auto e = control(d.Is4() ? "ip4:icmp" : "ip6:ipv6-icmp", AddrPort(d, 0).String(), fd)) {
      ::close(fd);
      return Fail(e);
    }
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (d.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    std::memcpy(&s->sin_addr, d.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    std::memcpy(&s->sin6_addr, d.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Fail(ErrorFromErrno(e));
  }
  std::shared_ptr<PingRoute> r(new PingRoute(d));
  boost::system::error_code ec;
  r->sock_.assign(asio::generic::datagram_protocol(family, proto), fd, ec);
  // The asio socket owns the descriptor only once assign has succeeded.
  if (ec) {
    ::close(fd);
    return Fail(ErrorFromCode(ec));
  }
  return r;
}

Error PingRoute::Send(std::span<const uint8_t> icmp) {
  // The bytes are copied because the caller may reuse its buffer before the strand runs this. Send
  // errors are dropped, so a request that could not leave looks like a lost ping.
  asio::post(strand_, [self = shared_from_this(), data = std::vector<uint8_t>(icmp.begin(), icmp.end())] {
    boost::system::error_code ec;
    self->sock_.send(asio::buffer(data), 0, ec);
  });
  return {};
}

net::Task<Result<std::vector<uint8_t>>> PingRoute::Read() {
  std::vector<uint8_t> buf(65536);
  auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(ErrorFromCode(ec));
  buf.resize(n);
  co_return buf;
}

void PingRoute::Close() {
  asio::post(strand_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->sock_.close(ec);
  });
}

}  // namespace korvel::listener::sing_tun
