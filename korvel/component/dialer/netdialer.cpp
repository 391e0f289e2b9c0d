// g++ 12 reports a false mismatched delete for the coroutine frames of the dial below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "korvel/component/dialer/netdialer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "korvel/common/base/first_of.h"
#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "platform/netif/netif.h"

namespace korvel::dialer {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A connected socket as a kernel connection. A deadline applies to the operations that start after it is set.
template <class Proto>
class sysConn final : public net::Conn {
 public:
  explicit sysConn(typename Proto::socket s) : sock_(std::move(s)) {
    error_code ec;
    auto l = sock_.local_endpoint(ec);
    if (!ec) local_ = HostPort(IP::FromAsio(l.address()), l.port());
    auto r = sock_.remote_endpoint(ec);
    if (!ec) remote_ = HostPort(IP::FromAsio(r.address()), r.port());
  }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto op = readOp(buf);
    co_return co_await withDeadline(std::move(op), readDeadline_);
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto op = writeOp(buf);
    co_return co_await withDeadline(std::move(op), writeDeadline_);
  }

  Error Close() override {
    if (closed_.exchange(true)) return {};
    error_code ec;
    sock_.close(ec);
    return {};
  }
  Error CloseWrite() override {
    if constexpr (std::is_same_v<Proto, asio::ip::tcp>) {
      error_code ec;
      sock_.shutdown(asio::socket_base::shutdown_send, ec);
      if (ec) return ErrorFromCode(ec);
      return {};
    } else {
      return net::Conn::CloseWrite();
    }
  }
  HostPort LocalAddr() const override { return local_; }
  HostPort RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_ = t;
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    writeDeadline_ = t;
    return {};
  }

 private:
  Task<Result<size_t>> readOp(std::span<std::byte> buf) {
    auto [ec, n] = co_await sock_.async_receive(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(closed_ ? ErrNetClosing() : ErrorFromCode(ec));
    if (n == 0 && !buf.empty() && std::is_same_v<Proto, asio::ip::tcp>) co_return Fail(ErrEOF());
    co_return n;
  }
  Task<Result<size_t>> writeOp(std::span<const std::byte> buf) {
    error_code ec;
    size_t n = 0;
    if constexpr (std::is_same_v<Proto, asio::ip::tcp>) {
      std::tie(ec, n) = co_await asio::async_write(sock_, asio::buffer(buf.data(), buf.size()),
                                                   asio::as_tuple(asio::use_awaitable));
    } else {
      std::tie(ec, n) = co_await sock_.async_send(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    }
    if (ec) co_return Fail(closed_ ? ErrNetClosing() : ErrorFromCode(ec));
    co_return n;
  }
  static Task<Result<size_t>> withDeadline(Task<Result<size_t>> op, net::Deadline d) {
    if (d == net::Deadline{}) co_return co_await std::move(op);
    auto left = d - net::Clock::now();
    if (left <= net::Clock::duration::zero()) co_return Fail(ErrTimeout());
    co_return co_await WithTimeout(std::move(op), left);
  }

  typename Proto::socket sock_;
  std::atomic<bool> closed_{false};
  HostPort local_, remote_;
  net::Deadline readDeadline_{}, writeDeadline_{};
};

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

sockAddr toSockaddr(const IP& ip, uint16_t port) {
  sockAddr a;
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.data(), 4);
    a.len = sizeof(sockaddr_in);
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.data(), 16);
    a.len = sizeof(sockaddr_in6);
  }
  return a;
}

platform::netif::KeepAlive keepAliveOf(const SystemNetDialer& d) {
  platform::netif::KeepAlive ka;
  auto secs = [](std::chrono::nanoseconds n) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(n);
    return s.count() > 0 ? s : std::chrono::seconds(15);
  };
  if (d.KeepAlive < std::chrono::nanoseconds::zero() || (d.KeepAliveCfg && !d.KeepAliveCfg->Enable)) {
    ka.enable = false;
    return ka;
  }
  if (d.KeepAliveCfg) {
    ka.idle = secs(d.KeepAliveCfg->Idle);
    ka.interval = secs(d.KeepAliveCfg->Interval);
    ka.count = d.KeepAliveCfg->Count;
  } else {
    ka.idle = secs(d.KeepAlive);
    ka.interval = secs(d.KeepAlive);
  }
  return ka;
}

// Owns the descriptor until it is handed to an Asio socket.
struct fdGuard {
  int fd = -1;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// Chains a control step behind the existing ones; the first step that fails stops the chain.
void appendControl(ControlFn& control, ControlFn step) {
  if (!control) {
    control = std::move(step);
    return;
  }
  control = [prev = std::move(control), step = std::move(step)](const std::string& n, const std::string& a, int fd) {
    if (auto e = prev(n, a, fd)) return e;
    return step(n, a, fd);
  };
}

}  // namespace

void SystemNetDialer::AppendControl(ControlFn step) { appendControl(Control, std::move(step)); }

void ListenConfig::AppendControl(ControlFn step) { appendControl(Control, std::move(step)); }

Result<net::EnhancePacketConnPtr> ListenConfig::ListenPacket(const std::string& network,
                                                             const std::string& address) const {
  auto fail = [&](Error e) { return Fail(Errorf("listen %s %s: %w", network, address, e)); };
  if (network != "udp" && network != "udp4" && network != "udp6") return fail(Error("unknown network " + network));
  std::string host, port = "0";
  if (!address.empty()) {
    auto hp = SplitHostPort(address);
    if (!hp) return fail(hp.error());
    std::tie(host, port) = *hp;
  }
  unsigned portNum = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
  if (ec != std::errc() || end != port.data() + port.size() || portNum > 65535) return fail(Error("invalid port"));
  IP ip;
  if (!host.empty()) {
    auto parsed = IP::Parse(host);
    if (!parsed) return fail(Error("the local address must be an IP"));
    ip = *parsed;
    if (network == "udp4") ip = ip.Unmap();
    if ((network == "udp4" && !ip.Is4()) || (network == "udp6" && ip.Is4())) return fail(Error("address of the wrong family"));
  }
  // An empty host listens on every address: dual-stack for "udp", the family's own wildcard otherwise.
  bool v6 = network == "udp6" || (network == "udp" && (!ip.IsValid() || ip.Is6()));
  if (!ip.IsValid()) ip = v6 ? *IP::Parse("::") : IP::V4(0, 0, 0, 0);
  // The control steps see the address as the socket layer writes it: without a host when none was given.
  std::string ctlAddr = host.empty() ? ":" + std::to_string(portNum) : JoinHostPort(ip.String(), std::to_string(portNum));

  fdGuard g;
  g.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (g.fd < 0) return fail(ErrorFromErrno(errno));
  if (v6) {
    int only = network == "udp6" ? 1 : 0;
    if (::setsockopt(g.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) return fail(ErrorFromErrno(errno));
  }
  if (Control) {
    if (auto e = Control(v6 ? "udp6" : "udp4", ctlAddr, g.fd)) return fail(e);
  }
  auto la = toSockaddr(ip, static_cast<uint16_t>(portNum));
  if (::bind(g.fd, reinterpret_cast<sockaddr*>(&la.ss), la.len) != 0) return fail(ErrorFromErrno(errno));
  auto pc = net::NewUDPConn(g.release());
  if (!pc) return fail(pc.error());
  return *pc;
}

Task<Result<net::ConnPtr>> SystemNetDialer::DialContext(ContextPtr ctx, std::string network, std::string address) {
  return DialWithData(std::move(ctx), std::move(network), std::move(address), {});
}

Task<Result<net::ConnPtr>> SystemNetDialer::DialWithData(ContextPtr ctx, std::string network, std::string address,
                                                         std::span<const std::byte> initial) {
  auto ap = AddrPort::Parse(address);
  if (!ap) co_return Fail(Sprintf("dial %s %s: invalid address", network, address));
  bool tcp = network.starts_with("tcp");
  if (!tcp && !network.starts_with("udp")) co_return Fail(Sprintf("dial %s: unknown network %s", address, network));
  IP ip = ap->Addr().Unmap();
  bool v4 = ip.Is4();
  std::string famNet = std::string(tcp ? "tcp" : "udp") + (v4 ? "4" : "6");
  auto fail = [&](Error e) { return Fail(Errorf("dial %s %s: %w", network, address, e)); };

  fdGuard g;
  int type = (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC;
  int fam = v4 ? AF_INET : AF_INET6;
  if (tcp && MultipathTCP && platform::netif::MultipathAvailable()) g.fd = ::socket(fam, type, platform::netif::kProtoMPTCP);
  if (g.fd < 0) g.fd = ::socket(fam, type, 0);
  if (g.fd < 0) co_return fail(ErrorFromErrno(errno));
  if (tcp) {
    if (auto e = platform::netif::SetKeepAlive(g.fd, keepAliveOf(*this))) co_return fail(e);
    if (FastOpen) {
      if (auto e = platform::netif::SetFastOpenConnect(g.fd)) co_return fail(e);
    }
  }
  if (Control) {
    if (auto e = Control(famNet, JoinHostPort(ip.String(), std::to_string(ap->Port())), g.fd)) co_return fail(e);
  }
  if (LocalAddr && LocalAddr->IsValid()) {
    auto la = toSockaddr(LocalAddr->Addr().Unmap(), LocalAddr->Port());
    if (::bind(g.fd, reinterpret_cast<sockaddr*>(&la.ss), la.len) != 0) co_return fail(ErrorFromErrno(errno));
  }

  auto ex = runtime::Executor();
  if (tcp) {
    asio::ip::tcp::socket s(ex);
    error_code ec;
    s.assign(v4 ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), g.release(), ec);
    if (ec) co_return fail(ErrorFromCode(ec));
    asio::ip::tcp::endpoint ep(ip.ToAsio(), ap->Port());
    auto connect = [&s, ep]() -> Task<Result<int>> {
      auto [e] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
      if (e) co_return Fail(ErrorFromCode(e));
      co_return 0;
    };
    auto op = connect();
    auto r = co_await WithContext(std::move(op), ctx);
    if (!r) co_return fail(r.error());
    auto conn = std::make_shared<sysConn<asio::ip::tcp>>(std::move(s));
    if (!initial.empty()) {
      auto w = co_await conn->Write(initial);
      if (!w) {
        conn->Close();
        co_return fail(w.error());
      }
    }
    co_return conn;
  }
  asio::ip::udp::socket s(ex);
  error_code ec;
  s.assign(v4 ? asio::ip::udp::v4() : asio::ip::udp::v6(), g.release(), ec);
  if (ec) co_return fail(ErrorFromCode(ec));
  s.connect(asio::ip::udp::endpoint(ip.ToAsio(), ap->Port()), ec);
  if (ec) co_return fail(ErrorFromCode(ec));
  co_return std::make_shared<sysConn<asio::ip::udp>>(std::move(s));
}

}  // namespace korvel::dialer
