// g++ 12 inlines the coroutine frame's sized delete and reports it against the frame's new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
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
#include <mutex>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/common/xsync/wait_group.h"
#include "korvel/dns/msg.h"
#include "korvel/dns/wire.h"
#include "korvel/log/log.h"

namespace korvel::dns {
namespace {

using wire::get16;

namespace asio = boost::asio;

// A TCP client that sends nothing for this long is dropped.
constexpr auto kTCPIdle = std::chrono::seconds(8);

constexpr int kRcodeNotImplemented = 4;

// The read loops of every server, running or shut down and not yet ended.
xsync::WaitGroup& loopsRunning() {
  static auto* wg = new xsync::WaitGroup();
  return *wg;
}

// A reply built from the query alone: its id, the response flag, its opcode, for a standard query its RD and CD
// flags, its first question, and rcode. Nothing for bytes that are not even a header.
std::optional<Msg> replyFromQuery(std::span<const uint8_t> q, int rcode) {
  if (q.size() < 12) return std::nullopt;
  Msg r(12, 0);
  uint16_t qflags = get16(q, 2);
  uint16_t opcode = qflags & 0x7800;
  uint16_t flags = 0x8000 | opcode | static_cast<uint16_t>(rcode);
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
  net::EnhancePacketConnPtr udpConn;
  net::ListenerPtr tcpListener;

  // Each read loop counts in loopsRunning() until it has let go of the server and its socket.
  struct LoopDone {
    LoopDone() { loopsRunning().Add(1); }
    ~LoopDone() { loopsRunning().Done(); }
  };
  static std::shared_ptr<LoopDone> newLoop() { return std::make_shared<LoopDone>(); }

  // Closes the sockets; the loops end on their own strands (ServerStopped awaits them), never on the caller's
  // thread, which may be an io thread.
  void shutdown() {
    net::EnhancePacketConnPtr u;
    net::ListenerPtr t;
    {
      std::lock_guard lk(mu);
      t = std::move(tcpListener);
      u = std::move(udpConn);
    }
    if (t) t->Close();
    if (u) u->Close();
  }

  std::string listenAddress() const { return JoinHostPort(host, port); }

  void openUDP() {
    auto pc = inbound::ListenPacketContext(Context::Background(), "udp", listenAddress());
    if (!pc) {
      log::Errorln("Start DNS server(UDP) error: %s", pc.error());
      return;
    }
    if (auto e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
    auto local = (*pc)->LocalAddr();
    log::Infoln("DNS server(UDP) listening at: %s", AddrPort(local.Addr().Unmap(), local.Port()).String());
    {
      std::lock_guard lk(mu);
      udpConn = *pc;
      runtime::Spawn(udpLoop(shared_from_this(), *pc, newLoop()));
    }
  }

  void openTCP() {
    auto l = inbound::ListenContext(Context::Background(), "tcp", listenAddress());
    if (!l) {
      log::Errorln("Start DNS server(TCP) error: %s", l.error());
      return;
    }
    auto local = (*l)->Addr();
    log::Infoln("DNS server(TCP) listening at: %s", AddrPort(local.Addr().Unmap(), local.Port()).String());
    {
      std::lock_guard lk(mu);
      tcpListener = *l;
      runtime::Spawn(tcpLoop(shared_from_this(), *l, newLoop()));
    }
  }

  static runtime::Task<void> udpLoop(std::shared_ptr<server> self, net::EnhancePacketConnPtr pc,
                                     std::shared_ptr<LoopDone> done) {
    for (;;) {
      auto r = co_await pc->WaitReadFrom();
      if (r.err) {
        if (r.err.Is(ErrNetClosing())) break;
        continue;  // a peer's ICMP error and the like
      }
      Msg q(reinterpret_cast<const uint8_t*>(r.data.data()), reinterpret_cast<const uint8_t*>(r.data.data()) + r.data.size());
      if (r.put) r.put();
      runtime::Spawn(answerUDP(self, pc, std::move(q), r.addr));
    }
    pc.reset();
    self.reset();
    done.reset();
  }

  static runtime::Task<void> answerUDP(std::shared_ptr<server> self, net::EnhancePacketConnPtr pc, Msg q, HostPort to) {
    auto op = serveDNS(self, std::move(q));
    auto reply = co_await std::move(op);
    if (!reply) co_return;
    (void)co_await pc->WriteTo(std::as_bytes(std::span(*reply)), to);
  }

  static runtime::Task<void> tcpLoop(std::shared_ptr<server> self, net::ListenerPtr l,
                                     std::shared_ptr<LoopDone> done) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) {
        if (c.error().Is(ErrNetClosing())) break;
        continue;
      }
      runtime::Spawn(serveConn(self, std::move(*c)));
    }
    l.reset();
    self.reset();
    done.reset();
  }

  // One query at a time, answers in order, until the peer stops or stays silent too long.
  static runtime::Task<void> serveConn(std::shared_ptr<server> self, net::ConnPtr c) {
    for (;;) {
      c->SetReadDeadline(net::Clock::now() + kTCPIdle);
      uint8_t len[2];
      if (co_await net::ReadFull(*c, len)) break;
      Msg q(size_t{len[0]} << 8 | len[1]);
      if (co_await net::ReadFull(*c, q)) break;
      c->SetReadDeadline(net::Deadline{});
      auto op = serveDNS(self, std::move(q));
      auto reply = co_await std::move(op);
      if (!reply || reply->size() > 65535) break;
      Msg out(2 + reply->size());
      out[0] = static_cast<uint8_t>(reply->size() >> 8);
      out[1] = static_cast<uint8_t>(reply->size());
      std::copy(reply->begin(), reply->end(), out.begin() + 2);
      if (!co_await c->Write(std::as_bytes(std::span(out)))) break;
    }
    c->Close();
  }
};

runtime::Task<std::optional<Msg>> serveDNS(std::shared_ptr<server> s, Msg q) {
  // Replies (ours looped back, or forged) get no answer: answering them lets two servers, or one server and
  // its own address, reply to each other for ever.
  if (q.size() < 12 || (q[2] & 0x80) != 0) co_return std::nullopt;
  if ((get16(q, 2) & 0x7800) != 0) co_return replyFromQuery(q, kRcodeNotImplemented);
  auto svc = s->service.load();
  if (svc) {
    auto op = svc->ServeMsg(Context::Background(), q);
    auto r = co_await std::move(op);
    if (r) co_return std::move(*r);
  }
  co_return replyFromQuery(q, RcodeServerFailure);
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
      udpOpen = current->udpConn != nullptr;
      tcpOpen = current->tcpListener != nullptr;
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

runtime::Task<void> ServerStopped() { (void)co_await loopsRunning().AsyncWait(); }

std::pair<std::string, std::string> ServerAddrs() {
  std::lock_guard lk(recreateMu);
  if (!current) return {};
  std::lock_guard slk(current->mu);
  std::pair<std::string, std::string> out;
  if (current->udpConn) {
    auto e = current->udpConn->LocalAddr();
    out.first = AddrPort(e.Addr().Unmap(), e.Port()).String();
  }
  if (current->tcpListener) {
    auto e = current->tcpListener->Addr();
    out.second = AddrPort(e.Addr().Unmap(), e.Port()).String();
  }
  return out;
}

}  // namespace korvel::dns
