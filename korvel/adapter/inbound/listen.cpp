/*
 * Opens the TCP, UDP and local stream sockets that inbounds listen on. For TCP and UDP an address
 * is first reduced to a literal IP, then turned into a bind address, then handed to the platform
 * layer for a socket. Process-wide options sit behind one shared mutex and are read when a listen
 * starts, so a change reaches later listens and not open ones. Local sockets get their own
 * listener and connection classes on Boost.Asio, where timers supply the deadlines. A named pipe
 * is served as a local socket at a path derived from the pipe's name.
 */
#include "korvel/adapter/inbound/listen.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "korvel/common/base/format.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/component/keepalive/keepalive.h"
#include "platform/listen/listen.h"
#include "platform/netif/netif.h"

namespace korvel::inbound {
namespace {
namespace asio = boost::asio;
using local = asio::local::stream_protocol;

// Guarded by mu: setters and the keep-alive callback take it exclusively, getters and listens take
// it shared.
struct listenConfig {
  std::shared_mutex mu;
  bool tfo = false;
  std::optional<bool> mptcp;
  // None until the first keep-alive change: the platform's default.
  std::optional<platform::netif::KeepAlive> keepAlive;
};

// Built once on first use and never destroyed, so the callback's pointer to it stays valid until
// the process ends.
listenConfig& config() {
  static auto* c = [] {
    auto* cfg = new listenConfig();
    // The callback captures cfg instead of calling config(), which would re-enter this static's
    // initialisation if it ran during registration.
    keepalive::OnDisableKeepAliveChange([cfg](bool disable) {
      std::unique_lock lk(cfg->mu);
      platform::netif::KeepAlive ka;
      if (disable) {
        ka.enable = false;
      } else {
        // Truncates to whole seconds and replaces anything below one second with 15: 1500 ms gives
        // 1 s, 500 ms gives 0 and so 15 s.
        auto secs = [](keepalive::Duration d) {
          auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
          return s.count() > 0 ? s : std::chrono::seconds(15);
        };
        ka.idle = secs(keepalive::KeepAliveIdle());
        ka.interval = secs(keepalive::KeepAliveInterval());
      }
      cfg->keepAlive = ka;
    });
    return cfg;
  }();
  return *c;
}
// Registered at start, not at the first listen: a change before it must not be missed.
[[maybe_unused]] const bool kRegistered = (config(), true);

// Sets the keep-alive settings of the listen on every connection it accepts.
class keepAliveListener final : public net::Listener, public net::RawConn {
 public:
  keepAliveListener(net::ListenerPtr inner, std::optional<platform::netif::KeepAlive> ka)
      : inner_(std::move(inner)), ka_(ka) {}
  net::Task<Result<net::ConnPtr>> Accept() override {
    // Keep-alive is best effort: a connection that exposes no socket, or on which the setting
    // fails, is still handed to the caller.
    auto c = co_await inner_->Accept();
    if (c && ka_) {
      if (auto* rc = net::Cast<net::RawConn>(c->get())) {
        auto ka = *ka_;
        (void)rc->Control([&ka](int fd) { (void)platform::netif::SetKeepAlive(fd, ka); });
      }
    }
    co_return c;
  }
  Error Close() override { return inner_->Close(); }
  HostPort Addr() const override { return inner_->Addr(); }
  Error Control(const std::function<void(int)>& fn) override {
    auto* rc = dynamic_cast<net::RawConn*>(inner_.get());
    return rc ? rc->Control(fn) : Error("listener has no socket");
  }

 private:
  net::ListenerPtr inner_;
  // A snapshot from listen time; later keep-alive changes do not reach this listener.
  std::optional<platform::netif::KeepAlive> ka_;
};

// Networks whose addresses preResolve must check; for others it returns the address unchanged.
bool resolvable(std::string_view network) {
  static constexpr std::string_view kNets[] = {"tcp", "tcp4", "tcp6", "udp", "udp4", "udp6", "ip", "ip4", "ip6"};
  for (auto n : kNets)
    if (n == network) return true;
  return false;
}

// The bind address of a pre-resolved "host:port" for the network; an empty host is every interface.
struct bindAddr {
  AddrPort addr;
  // None leaves the choice to the platform layer; false asks for a dual-stack socket.
  std::optional<bool> v6only;
};
Result<bindAddr> bindAddrOf(std::string_view network, const std::string& address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  unsigned port = 0;
  const auto& p = hp->second;
  // The order of the tests matters: at most five digits reach stoul, so it cannot throw. "99999"
  // gets that far and fails the range test, while port 0 is accepted.
  if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos ||
      (port = static_cast<unsigned>(std::stoul(p))) > 65535)
    return Fail(Errorf("listen %s %s: invalid port", std::string(network), address));
  bool v4 = network.ends_with('4'), v6 = network.ends_with('6');
  if (hp->first.empty()) {
    if (v4) return bindAddr{AddrPort(IP::V4(0, 0, 0, 0), uint16_t(port)), std::nullopt};
    return bindAddr{AddrPort(IP::V6({}), uint16_t(port)), v6};
  }
  auto ip = IP::Parse(hp->first);
  if (!ip) return Fail(Errorf("invalid network address: %s", address));
  if ((v4 && !ip->Unmap().Is4()) || (v6 && ip->Is4()))
    return Fail(Errorf("listen %s %s: address of the wrong family", std::string(network), address));
  return bindAddr{AddrPort(v4 ? ip->Unmap() : *ip, uint16_t(port)), v6 ? std::optional<bool>(true) : std::nullopt};
}

// A connection over a local stream socket; deadlines cancel the pending operation.
class unixConn final : public net::Conn, public net::RawConn {
 public:
  unixConn(local::socket s, std::string path) : s_(std::make_shared<state>(std::move(s))), path_(std::move(path)) {}
  ~unixConn() override { Close(); }

  net::Task<Result<size_t>> Read(std::span<std::byte> b) override {
    // This copy keeps the socket and its lock alive while the read is suspended, even if the
    // connection object is destroyed meanwhile.
    auto s = s_;
    co_return co_await op(s, s->rd, [&](auto tok) { return s->sock.async_read_some(asio::buffer(b.data(), b.size()), tok); });
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> b) override {
    auto s = s_;
    size_t off = 0;
    // One asio write may take only part of the buffer, so the loop sends the rest: of 10 bytes
    // with 4 taken, the next round offers 6. On failure only the error is returned, not the count
    // already sent.
    while (off < b.size()) {
      auto rest = b.subspan(off);
      auto n = co_await op(s, s->wr, [&](auto tok) {
        return s->sock.async_write_some(asio::buffer(rest.data(), rest.size()), tok);
      });
      if (!n) co_return Fail(n.error());
      off += *n;
    }
    co_return off;
  }
  Error Close() override {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return {};
    // Set before the socket closes, so operations aborted by the close find the flag and report
    // ErrNetClosing. It also makes a second Close, such as the destructor's, do nothing.
    s_->closed = true;
    boost::system::error_code ec;
    s_->sock.close(ec);
    return {};
  }
  Error CloseWrite() override {
    std::lock_guard lk(s_->mu);
    boost::system::error_code ec;
    s_->sock.shutdown(local::socket::shutdown_send, ec);
    return ec ? ErrorFromCode(ec) : Error();
  }
  HostPort LocalAddr() const override { return HostPort(path_, 0); }
  HostPort RemoteAddr() const override { return HostPort("@", 0); }
  Error SetReadDeadline(net::Deadline t) override { return setDeadline(s_->rd, t); }
  Error SetWriteDeadline(net::Deadline t) override { return setDeadline(s_->wr, t); }
  // net::RawConn
  Error Control(const std::function<void(int)>& fn) override {
    // The lock keeps the descriptor open while fn runs. fn must not call Close, Control or a
    // deadline setter on this connection, since the mutex is not recursive.
    std::lock_guard lk(s_->mu);
    if (s_->closed) return ErrNetClosing();
    fn(s_->sock.native_handle());
    return {};
  }

 private:
  // Deadline state of one direction. A default-constructed deadline means none, and timedOut tells
  // a cancel made by the timer from other aborts.
  struct dir {
    net::Deadline dl{};
    std::optional<asio::steady_timer> timer;
    bool timedOut = false;
  };
  // Held by shared pointer because pending operations may outlive the connection object; mu guards
  // the flag and both directions.
  struct state {
    explicit state(local::socket s) : sock(std::move(s)) {}
    std::mutex mu;
    local::socket sock;
    bool closed = false;
    dir rd, wr;
  };

  Error setDeadline(dir& d, net::Deadline t) {
    std::lock_guard lk(s_->mu);
    d.dl = t;
    // Without a timer no operation has run in this direction yet, and the first one arms it. With
    // a timer, re-arming applies the new deadline to an operation already waiting.
    if (d.timer) arm(s_, d);
    return {};
  }
  // Under the lock: a timer that cancels the socket's operations when the deadline passes.
  static void arm(const std::shared_ptr<state>& s, dir& d) {
    if (!d.timer) d.timer.emplace(runtime::Executor());
    // Drops the wait for the previous deadline, whose handler then gets an error and returns.
    d.timer->cancel();
    if (d.dl == net::Deadline{}) return;
    d.timer->expires_at(d.dl);
    // The state owns the timer, so a strong pointer here would keep the state alive until the
    // deadline. d lies inside the state and is touched only after the lock() succeeds.
    d.timer->async_wait([w = std::weak_ptr<state>(s), &d](boost::system::error_code e) {
      if (e) return;
      auto st = w.lock();
      if (!st) return;
      std::lock_guard lk(st->mu);
      // Checked again because a handler already queued when the deadline was moved or cleared
      // still arrives without an error.
      if (d.dl != net::Deadline{} && d.dl <= net::Clock::now()) {
        d.timedOut = true;
        boost::system::error_code ec;
        st->sock.cancel(ec);
      }
    });
  }
  // Runs one read or write under the direction's deadline. The mutex is released before the await,
  // since holding it across the suspension would block Close and the timer handler, which must be
  // able to end the operation.
  template <class Start>
  static net::Task<Result<size_t>> op(std::shared_ptr<state> s, dir& d, Start start) {
    {
      std::lock_guard lk(s->mu);
      if (s->closed) co_return Fail(ErrNetClosing());
      // An expired deadline fails at once, without starting the operation.
      if (d.dl != net::Deadline{} && d.dl <= net::Clock::now()) co_return Fail(ErrTimeout());
      // Clears the mark of an earlier timeout, so that a later abort is not taken for one.
      d.timedOut = false;
      arm(s, d);
    }
    // as_tuple returns the error code as a value; use_awaitable alone would throw it.
    auto [e, n] = co_await start(asio::as_tuple(asio::use_awaitable));
    if (!e) co_return n;
    std::lock_guard lk(s->mu);
    // Closing takes precedence over a timeout, and other errors, end of stream included, pass
    // through as their own code.
    if (s->closed) co_return Fail(ErrNetClosing());
    if (e == asio::error::operation_aborted && d.timedOut) co_return Fail(ErrTimeout());
    co_return Fail(ErrorFromCode(e));
  }

  std::shared_ptr<state> s_;
  std::string path_;
};

class unixListener final : public net::Listener {
 public:
  unixListener(local::acceptor a, std::string path) : acc_(std::move(a)), path_(std::move(path)) {}
  ~unixListener() override { Close(); }
  net::Task<Result<net::ConnPtr>> Accept() override {
    local::socket peer(runtime::Executor());
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ErrNetClosing());
    }
    auto [e] = co_await acc_.async_accept(peer, asio::as_tuple(asio::use_awaitable));
    if (e) {
      std::lock_guard lk(mu_);
      // Close sets closed_ before closing the acceptor, so a pending accept reports ErrNetClosing
      // and not a plain abort.
      co_return Fail(closed_ ? ErrNetClosing() : ErrorFromCode(e));
    }
    co_return net::ConnPtr(std::make_shared<unixConn>(std::move(peer), path_));
  }
  // Also removes the socket file. The early return on a repeated call matters here: without it, a
  // late destructor could delete the file of a newer listener on the same path.
  Error Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    boost::system::error_code ec;
    acc_.close(ec);
    ::unlink(path_.c_str());
    return {};
  }
  HostPort Addr() const override { return HostPort(path_, 0); }

 private:
  std::mutex mu_;
  bool closed_ = false;
  local::acceptor acc_;
  std::string path_;
};

}  // namespace

void SetTfo(bool open) {
  std::unique_lock lk(config().mu);
  config().tfo = open;
}
bool Tfo() {
  std::shared_lock lk(config().mu);
  return config().tfo;
}
// Takes effect at the next listen.
void SetMPTCP(bool open) {
  std::unique_lock lk(config().mu);
  config().mptcp = open;
}
// Reports false while unset, and also when the platform lacks multipath support, whatever was
// asked for.
bool MPTCP() {
  std::shared_lock lk(config().mu);
  // Linux listens without MPTCP unless asked.
  return config().mptcp.value_or(false) && platform::netif::MultipathAvailable();
}

Result<std::string> preResolve(std::string_view network, std::string_view address) {
  std::string addr(address);
  if (!resolvable(network)) return addr;
  auto hp = SplitHostPort(address);
  if (!hp || hp->first.empty()) return addr;
  if (hp->first == "localhost") {
    bool v6 = network == "tcp6" || network == "udp6" || network == "ip6";
    return JoinHostPort(v6 ? "::1" : "127.0.0.1", hp->second);
  }
  if (!IP::Parse(hp->first)) return Fail(Errorf("invalid network address: %s", addr));
  return addr;
}

// The context is not used, so cancelling it does not stop a listen.
Result<net::ListenerPtr> ListenContext(ContextPtr, std::string_view network, std::string_view address) {
  auto addr = preResolve(network, address);
  if (!addr) return Fail(addr.error());
  // preResolve also lets "udp", "ip" and unknown networks through; they end here.
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    return Fail(Errorf("listen %s: unknown network", std::string(network)));
  auto b = bindAddrOf(network, *addr);
  if (!b) return Fail(b.error());
  // Held to the end, so the socket options and the keep-alive snapshot belong to the same
  // configuration.
  std::shared_lock lk(config().mu);
  platform::listen::TCPOptions o;
  o.fastOpen = config().tfo;
  o.mptcp = config().mptcp.value_or(false);
  o.v6only = b->v6only;
  auto fd = platform::listen::TCPSocket(b->addr, o);
  // A dual-stack wildcard on a host without IPv6 falls back to IPv4.
  if (!fd && network == "tcp" && b->addr.Addr().Is6() && b->addr.Addr().IsUnspecified())
    fd = platform::listen::TCPSocket(AddrPort(IP::V4(0, 0, 0, 0), b->addr.Port()), o);
  if (!fd) return Fail(fd.error());
  auto l = net::NewTCPListener(*fd);
  if (!l) return Fail(l.error());
  return net::ListenerPtr(std::make_shared<keepAliveListener>(std::move(*l), config().keepAlive));
}

Result<net::ListenerPtr> Listen(std::string_view network, std::string_view address) {
  return ListenContext(Context::Background(), network, address);
}

Result<net::EnhancePacketConnPtr> ListenPacketContext(ContextPtr, std::string_view network, std::string_view address) {
  auto addr = preResolve(network, address);
  if (!addr) return Fail(addr.error());
  if (network != "udp" && network != "udp4" && network != "udp6")
    return Fail(Errorf("listen %s: unknown network", std::string(network)));
  auto b = bindAddrOf(network, *addr);
  if (!b) return Fail(b.error());
  std::shared_lock lk(config().mu);
  auto fd = platform::listen::UDPSocket(b->addr, b->v6only);
  if (!fd && network == "udp" && b->addr.Addr().Is6() && b->addr.Addr().IsUnspecified())
    fd = platform::listen::UDPSocket(AddrPort(IP::V4(0, 0, 0, 0), b->addr.Port()), std::nullopt);
  if (!fd) return Fail(fd.error());
  return net::NewUDPConn(*fd);
}

Result<net::EnhancePacketConnPtr> ListenPacket(std::string_view network, std::string_view address) {
  return ListenPacketContext(Context::Background(), network, address);
}

// ListenNamedPipe uses this same mapping, so a caller can work out which socket file a pipe name
// leads to.
std::string NamedPipeSocketPath(std::string_view path) { return platform::listen::SocketPathForPipe(path); }

namespace {
Result<net::ListenerPtr> unixListen(const std::string& sock) {
  auto fd = platform::listen::UnixSocket(sock);
  if (!fd) return Fail(fd.error());
  local::acceptor a(runtime::Executor());
  boost::system::error_code ec;
  // On success the acceptor owns the descriptor and closes it; on failure ownership stays here, so
  // it is closed by hand.
  a.assign(local(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return Fail(ErrorFromCode(ec));
  }
  return net::ListenerPtr(std::make_shared<unixListener>(std::move(a), sock));
}
}  // namespace

Result<net::ListenerPtr> ListenUnix(const std::string& path) { return unixListen(path); }

Result<net::ListenerPtr> ListenNamedPipe(std::string_view path) {
  const char* env = std::getenv(kNamedPipeSDDLEnv);
  // A variable that is set but empty counts as unset.
  std::string sddl = env && *env ? env : kDefaultNamedPipeSDDL;
  // The descriptor is still checked: a wrong one fails as it would where it applies. Here the socket's own
  // permissions stand in for it and admit only its owner.
  if (auto e = platform::listen::ParseSecurityDescriptor(sddl)) return Fail(e);
  // Comes before the listen, because binding a socket file needs its directory to exist.
  auto dir = platform::listen::EnsureSocketDirectory();
  if (!dir) return Fail(dir.error());
  return unixListen(NamedPipeSocketPath(path));
}

}  // namespace korvel::inbound
