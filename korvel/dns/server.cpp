#include "korvel/dns/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>
#include <mutex>

#include "korvel/common/base/runtime.h"
#include "korvel/dns/msg.h"
#include "korvel/log/log.h"

namespace korvel::dns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// A TCP client that sends nothing for this long is dropped.
constexpr auto kTCPIdle = std::chrono::seconds(8);

uint16_t get16(std::span<const uint8_t> b, size_t off) { return static_cast<uint16_t>(b[off] << 8 | b[off + 1]); }

// The reply to a query that could not be answered: its id, the response flag, its opcode, for a standard query
// its RD and CD flags, its first question, SERVFAIL. Nothing for bytes that are not even a header.
std::optional<Msg> serverFailure(std::span<const uint8_t> q) {
  if (q.size() < 12) return std::nullopt;
  Msg r(12, 0);
  uint16_t qflags = get16(q, 2);
  uint16_t opcode = qflags & 0x7800;
  uint16_t flags = 0x8000 | opcode | RcodeServerFailure;
  if (opcode == 0) flags |= qflags & (0x0100 | 0x0010);
  r[0] = q[0];
  r[1] = q[1];
  r[2] = static_cast<uint8_t>(flags >> 8);
  r[3] = static_cast<uint8_t>(flags);
  if (auto v = Unpack(q); v && !v->Questions.empty()) {
    auto& first = v->Questions.front();
    r[5] = 1;
    r.insert(r.end(), first.Wire.begin(), first.Wire.end());
    uint8_t tail[4] = {uint8_t(first.Type >> 8), uint8_t(first.Type), uint8_t(first.Class >> 8), uint8_t(first.Class)};
    r.insert(r.end(), tail, tail + 4);
  }
  return r;
}

struct server;

// What ServeDNS does for each query: the service's answer, or a server failure.
runtime::Task<std::optional<Msg>> serveDNS(std::shared_ptr<server> s, Msg q);

struct server : std::enable_shared_from_this<server> {
  std::atomic<std::shared_ptr<resolver::Service>> service;
  std::string host, port;

  std::mutex mu;  // guards the listener handles below
  std::shared_ptr<udp::socket> udpSock;
  std::shared_ptr<tcp::acceptor> tcpAcc;
  asio::any_io_executor udpStrand, tcpStrand;

  // Closes a socket on its own strand and waits for that.
  template <class S>
  static void closeOn(const asio::any_io_executor& strand, std::shared_ptr<S> s) {
    if (!s) return;
    std::promise<void> done;
    auto f = done.get_future();
    asio::post(strand, [s, &done] {
      boost::system::error_code ec;
      s->close(ec);
      done.set_value();
    });
    f.wait();
  }

  void shutdown() {
    std::shared_ptr<tcp::acceptor> t;
    std::shared_ptr<udp::socket> u;
    {
      std::lock_guard lk(mu);
      t = std::move(tcpAcc);
      u = std::move(udpSock);
    }
    closeOn(tcpStrand, t);
    closeOn(udpStrand, u);
  }

  Result<asio::ip::address> listenAddress() const {
    if (host.empty()) return asio::ip::address(asio::ip::address_v6::any());
    if (auto ip = IP::Parse(host)) return ip->ToAsio();
    auto ips = resolver::SystemLookup(host, 0);
    if (!ips) return Fail(ips.error());
    if (ips->empty()) return Fail(resolver::NoAddressError());
    return ips->front().ToAsio();
  }

  void openUDP() {
    auto a = listenAddress();
    boost::system::error_code ec;
    auto strand = runtime::Strand();
    auto sock = std::make_shared<udp::socket>(strand);
    if (a) {
      udp::endpoint ep(*a, static_cast<uint16_t>(std::stoi(port)));
      sock->open(ep.protocol(), ec);
      if (!ec && a->is_v6() && a->to_v6().is_unspecified()) sock->set_option(asio::ip::v6_only(false), ec);
      if (!ec) {
        boost::system::error_code rec;
        sock->set_option(asio::socket_base::reuse_address(true), rec);
        if (rec) log::Warnln("Failed to Reuse UDP Address: %s", ErrorFromCode(rec));
        sock->bind(ep, ec);
      }
    }
    if (!a || ec) {
      log::Errorln("Start DNS server(UDP) error: %s", a ? ErrorFromCode(ec) : a.error());
      return;
    }
    auto local = sock->local_endpoint(ec);
    log::Infoln("DNS server(UDP) listening at: %s", AddrPort(IP::FromAsio(local.address()).Unmap(), local.port()).String());
    {
      std::lock_guard lk(mu);
      udpSock = sock;
      udpStrand = strand;
    }
    asio::co_spawn(strand, udpLoop(shared_from_this(), sock, strand), asio::detached);
  }

  void openTCP() {
    auto a = listenAddress();
    boost::system::error_code ec;
    auto strand = runtime::Strand();
    auto acc = std::make_shared<tcp::acceptor>(strand);
    if (a) {
      tcp::endpoint ep(*a, static_cast<uint16_t>(std::stoi(port)));
      acc->open(ep.protocol(), ec);
      if (!ec && a->is_v6() && a->to_v6().is_unspecified()) acc->set_option(asio::ip::v6_only(false), ec);
      if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acc->bind(ep, ec);
      if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!a || ec) {
      log::Errorln("Start DNS server(TCP) error: %s", a ? ErrorFromCode(ec) : a.error());
      return;
    }
    auto local = acc->local_endpoint(ec);
    log::Infoln("DNS server(TCP) listening at: %s", AddrPort(IP::FromAsio(local.address()).Unmap(), local.port()).String());
    {
      std::lock_guard lk(mu);
      tcpAcc = acc;
      tcpStrand = strand;
    }
    asio::co_spawn(strand, tcpLoop(shared_from_this(), acc), asio::detached);
  }

  static runtime::Task<void> udpLoop(std::shared_ptr<server> self, std::shared_ptr<udp::socket> sock,
                                     asio::any_io_executor strand) {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      size_t n = co_await sock->async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!sock->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;  // a peer's ICMP error and the like
      }
      Msg q(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
      runtime::Spawn(answerUDP(self, sock, strand, std::move(q), from));
    }
  }

  static runtime::Task<void> answerUDP(std::shared_ptr<server> self, std::shared_ptr<udp::socket> sock,
                                       asio::any_io_executor strand, Msg q, udp::endpoint to) {
    auto op = serveDNS(self, std::move(q));
    auto reply = co_await std::move(op);
    if (!reply) co_return;
    auto out = std::make_shared<Msg>(std::move(*reply));
    // Sends are started on the socket's strand, beside its receive loop.
    asio::post(strand, [sock, out, to] {
      if (!sock->is_open()) return;
      sock->async_send_to(asio::buffer(*out), to, [out](boost::system::error_code, size_t) {});
    });
  }

  static runtime::Task<void> tcpLoop(std::shared_ptr<server> self, std::shared_ptr<tcp::acceptor> acc) {
    for (;;) {
      boost::system::error_code ec;
      auto strand = runtime::Strand();
      tcp::socket c(strand);
      co_await acc->async_accept(c, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acc->is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      asio::co_spawn(strand, serveConn(self, std::make_shared<tcp::socket>(std::move(c))), asio::detached);
    }
  }

  // One query at a time, answers in order, until the peer stops or stays silent too long.
  static runtime::Task<void> serveConn(std::shared_ptr<server> self, std::shared_ptr<tcp::socket> c) {
    asio::steady_timer idle(c->get_executor());
    for (;;) {
      idle.expires_after(kTCPIdle);
      idle.async_wait([c](boost::system::error_code ec) {
        if (!ec) {
          boost::system::error_code ignored;
          c->close(ignored);
        }
      });
      uint8_t len[2];
      boost::system::error_code ec;
      co_await asio::async_read(*c, asio::buffer(len), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      Msg q(size_t{len[0]} << 8 | len[1]);
      co_await asio::async_read(*c, asio::buffer(q), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      idle.cancel();
      auto op = serveDNS(self, std::move(q));
      auto reply = co_await std::move(op);
      if (!reply || reply->size() > 65535) break;
      uint8_t h[2] = {static_cast<uint8_t>(reply->size() >> 8), static_cast<uint8_t>(reply->size())};
      std::array<asio::const_buffer, 2> bufs{asio::buffer(h), asio::buffer(*reply)};
      co_await asio::async_write(*c, bufs, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    idle.cancel();
    boost::system::error_code ignored;
    c->close(ignored);
  }
};

runtime::Task<std::optional<Msg>> serveDNS(std::shared_ptr<server> s, Msg q) {
  auto svc = s->service.load();
  if (svc) {
    auto op = svc->ServeMsg(Context::Background(), q);
    auto r = co_await std::move(op);
    if (r) co_return std::move(*r);
  }
  co_return serverFailure(q);
}

std::mutex recreateMu;
std::string currentAddr;
std::shared_ptr<server> current;

}  // namespace

void ReCreateServer(const std::string& addr, resolver::ServicePtr service) {
  std::lock_guard lk(recreateMu);
  if (current && addr == currentAddr && service) {
    current->service.store(service);
    // A listener that failed before is opened now; a working one keeps its socket.
    bool udpOpen, tcpOpen;
    {
      std::lock_guard slk(current->mu);
      udpOpen = current->udpSock != nullptr;
      tcpOpen = current->tcpAcc != nullptr;
    }
    if (!udpOpen) current->openUDP();
    if (!tcpOpen) current->openTCP();
    return;
  }
  if (current) {
    current->shutdown();
    current->service.store(nullptr);
    current.reset();
  }
  currentAddr.clear();
  if (addr.empty() || !service) return;

  auto hp = SplitHostPort(addr);
  if (!hp) {
    log::Errorln("Start DNS server error: %s", hp.error());
    return;
  }
  const auto& [host, port] = *hp;
  if (port.empty() || port == "0") return;
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoi(port) > 65535) {
    log::Errorln("Start DNS server error: %s", Error("address " + addr + ": invalid port"));
    return;
  }
  currentAddr = addr;
  auto s = std::make_shared<server>();
  s->service.store(std::move(service));
  s->host = host;
  s->port = port;
  current = s;
  s->openUDP();
  s->openTCP();
}

std::pair<std::string, std::string> ServerAddrs() {
  std::lock_guard lk(recreateMu);
  if (!current) return {};
  std::lock_guard slk(current->mu);
  std::pair<std::string, std::string> out;
  boost::system::error_code ec;
  if (current->udpSock) {
    auto e = current->udpSock->local_endpoint(ec);
    if (!ec) out.first = AddrPort(IP::FromAsio(e.address()).Unmap(), e.port()).String();
  }
  if (current->tcpAcc) {
    auto e = current->tcpAcc->local_endpoint(ec);
    if (!ec) out.second = AddrPort(IP::FromAsio(e.address()).Unmap(), e.port()).String();
  }
  return out;
}

}  // namespace korvel::dns
