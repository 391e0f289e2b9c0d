#include "korvel/dns/server.h"

#include <boost/asio/as_tuple.hpp>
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

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "korvel/adapter/inbound/listen.h"
#include "korvel/common/base/runtime.h"
#include "korvel/common/net/socket.h"
#include "korvel/common/pool/pool.h"
#include "korvel/common/sockopt/reuse.h"
#include "korvel/common/xsync/wait_group.h"
#include "korvel/dns/msg.h"
#include "korvel/dns/service.h"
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


using udp = asio::ip::udp;
using udpStrand = asio::strand<asio::io_context::executor_type>;

// Datagrams taken and answers sent per system call.
constexpr int kBatch = 16;
// Larger queries are dropped, as on every other UDP listener of the kernel.
constexpr size_t kSlot = pool::DatagramBufferSize;

// One of the UDP sockets that share the listen address (SO_REUSEPORT, the system spreads the clients over them).
// Its loop takes a batch with recvmmsg and sends the answers that the service gave at once in one sendmmsg; an
// answer that waits for an upstream is sent alone when it comes. Socket, loop and the queries' tasks run on a
// thread of the socket's own: on the shared pool every datagram woke another thread, and on a busy machine
// those hand-overs, not the answers, set the rate.
struct udpSocket {
  udpSocket()
      : ctx(std::make_shared<asio::io_context>(1)), strand(asio::make_strand(*ctx)), sock(strand),
        buf(new uint8_t[kBatch * kSlot]) {}

  // Runs until the loop and every query task on it have ended.
  void start() {
    std::thread([ctx = ctx] { ctx->run(); }).detach();
  }

  std::shared_ptr<asio::io_context> ctx;
  udpStrand strand;
  // Guards sock against Close from other threads; the strand holds it only around system calls and the start
  // of a wait.
  std::mutex mu;
  udp::socket sock;
  bool closed = false;

  // Touched on the strand only.
  std::unique_ptr<uint8_t[]> buf;
  mmsghdr in[kBatch]{};
  iovec inIov[kBatch]{};
  sockaddr_storage from[kBatch]{};
  std::optional<Msg> out[kBatch];
  // Answers given at once (Service::AnswerNow), over buffers kept from batch to batch, and the view every
  // query is read into: the usual query costs no allocation.
  MsgView view;
  Msg now[kBatch];
  bool nowReady[kBatch]{};
  mmsghdr outHdr[kBatch]{};
  iovec outIov[kBatch]{};
  // Answers of the batch being read gather in out[] while gathering; later ones are sent alone.
  bool gathering = false;
  uint64_t batch = 0;
  int pending = 0;

  void Close() {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    boost::system::error_code ec;
    sock.close(ec);
  }

  // Ends when the socket is readable (or writable), or with an error once it is closed.
  runtime::Task<boost::system::error_code> wait(udp::socket::wait_type w) {
    auto token = asio::as_tuple(asio::use_awaitable);
    auto start = [this, w](auto h) {
      std::lock_guard lk(mu);
      if (closed) {
        asio::post(strand, [h = std::move(h)]() mutable { std::move(h)(asio::error::operation_aborted); });
        return;
      }
      sock.async_wait(w, std::move(h));
    };
    auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(start, token);
    co_return ec;
  }

  // recvmmsg without waiting; -1 with errno as the call sets it (EBADF once closed).
  int receive() {
    for (int i = 0; i < kBatch; ++i) {
      inIov[i] = {buf.get() + i * kSlot, kSlot};
      in[i].msg_hdr = {};
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_len = 0;
    }
    std::lock_guard lk(mu);
    if (closed) {
      errno = EBADF;
      return -1;
    }
    return ::recvmmsg(sock.native_handle(), in, kBatch, MSG_DONTWAIT, nullptr);
  }

  int send(mmsghdr* hdrs, int n) {
    std::lock_guard lk(mu);
    if (closed) {
      errno = EBADF;
      return -1;
    }
    return ::sendmmsg(sock.native_handle(), hdrs, static_cast<unsigned>(n), MSG_DONTWAIT);
  }

  bool isClosed() {
    std::lock_guard lk(mu);
    return closed;
  }

  // Sends the messages, waiting while the socket buffer is full; a message the system refuses is skipped (a
  // write error is no reason to stop serving).
  runtime::Task<void> sendAll(mmsghdr* hdrs, int n) {
    int done = 0;
    while (done < n) {
      int r = send(hdrs + done, n - done);
      if (r > 0) {
        done += r;
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (co_await wait(udp::socket::wait_write)) co_return;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EBADF) co_return;
      ++done;
    }
  }

  // An answer that came after its batch was sent.
  runtime::Task<void> sendAlone(const Msg& reply, const sockaddr_storage& to, socklen_t toLen) {
    iovec iov{const_cast<uint8_t*>(reply.data()), reply.size()};
    mmsghdr h{};
    h.msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
    h.msg_hdr.msg_namelen = toLen;
    h.msg_hdr.msg_iov = &iov;
    h.msg_hdr.msg_iovlen = 1;
    co_await sendAll(&h, 1);
  }
};
using udpSocketPtr = std::shared_ptr<udpSocket>;

// The local address of a socket as text ("" when it has none).
std::string localText(udp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return {};
  auto ip = IP::Parse(ep.address().to_string());
  if (!ip) return {};
  return AddrPort(ip->Unmap(), ep.port()).String();
}

// A socket for the same address and options as the bound fd, sharing its port; -1 when the system refuses.
int reusePortTwin(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  int s = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (ss.ss_family == AF_INET6) {
    int v6only = 0;
    socklen_t vl = sizeof v6only;
    if (::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &vl) == 0)
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// The kernel socket of fd as one of the server's sockets; none when asio refuses it (fd is closed then).
udpSocketPtr adoptUDP(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto u = std::make_shared<udpSocket>();
  boost::system::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0)
    u->sock.assign(ss.ss_family == AF_INET6 ? udp::v6() : udp::v4(), fd, ec);
  else
    ec = boost::system::error_code(errno, boost::system::system_category());
  if (!ec) u->sock.non_blocking(true, ec);
  if (ec) {
    if (!u->sock.is_open()) ::close(fd);
    return nullptr;
  }
  return u;
}

// The service's answer to a standard query when it is ready at once; serveDNS decides everything else.
bool answerNow(const Service& svc, std::span<const uint8_t> q, MsgView& view, Msg& out) {
  if (q.size() < 12 || (get16(q, 2) & 0xf800) != 0) return false;
  if (UnpackInto(q, view)) return false;
  return svc.AnswerNow(q, view, out);
}

struct server;

// What ServeDNS does for each query: the service's answer, or a server failure.
runtime::Task<std::optional<Msg>> serveDNS(std::shared_ptr<server> s, Msg q);

struct server : std::enable_shared_from_this<server> {
  std::atomic<std::shared_ptr<resolver::Service>> service;
  std::string host, port;

  std::mutex mu;  // guards the listener handles below
  std::vector<udpSocketPtr> udpSockets;
  std::string udpAddr;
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
    std::vector<udpSocketPtr> u;
    net::ListenerPtr t;
    {
      std::lock_guard lk(mu);
      t = std::move(tcpListener);
      u = std::move(udpSockets);
      udpAddr.clear();
    }
    if (t) t->Close();
    for (auto& s : u) s->Close();
  }

  std::string listenAddress() const { return JoinHostPort(host, port); }

  void openUDP() {
    auto pc = inbound::ListenPacketContext(Context::Background(), "udp", listenAddress());
    if (!pc) {
      log::Errorln("Start DNS server(UDP) error: %s", pc.error());
      return;
    }
    if (auto e = sockopt::UDPReuseaddr(**pc)) log::Warnln("Failed to Reuse UDP Address: %s", e);
    // The server reads the socket itself, in batches: it keeps its own handle of it.
    int fd = -1;
    Error dupErr;
    if (auto* rc = dynamic_cast<net::RawConn*>(pc->get())) {
      dupErr = rc->Control([&fd](int f) { fd = ::fcntl(f, F_DUPFD_CLOEXEC, 0); });
      if (!dupErr && fd < 0) dupErr = ErrorFromErrno(errno);
    } else {
      dupErr = Error("the UDP listener offers no socket handle");
    }
    (*pc)->Close();
    auto first = dupErr ? nullptr : adoptUDP(fd);
    if (!first) {
      log::Errorln("Start DNS server(UDP) error: %s", dupErr ? dupErr : Error("the socket cannot be served"));
      return;
    }
    std::vector<udpSocketPtr> socks{first};
    // Up to one socket per processor; where the system shares no port, the first serves alone.
    int one = 1;
    if (::setsockopt(first->sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) == 0) {
      unsigned want = std::min(runtime::NumCPU(), 8u);
      while (socks.size() < want) {
        int t = reusePortTwin(first->sock.native_handle());
        if (t < 0) break;
        auto u = adoptUDP(t);
        if (!u) break;
        socks.push_back(std::move(u));
      }
    }
    std::string local = localText(first->sock);
    log::Infoln("DNS server(UDP) listening at: %s", local);
    {
      std::lock_guard lk(mu);
      udpSockets = socks;
      udpAddr = local;
      for (auto& u : socks) {
        runtime::Spawn(asio::any_io_executor(u->strand), udpLoop(shared_from_this(), u, newLoop()));
        u->start();
      }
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

  static runtime::Task<void> udpLoop(std::shared_ptr<server> self, udpSocketPtr u, std::shared_ptr<LoopDone> done) {
    for (;;) {
      int n = u->receive();
      if (n < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
          if (co_await u->wait(udp::socket::wait_read) && u->isClosed()) break;
          continue;
        }
        if (err == EBADF || u->isClosed()) break;
        continue;  // a peer's ICMP error and the like
      }
      // Each query runs as its own task; one that the service answers without waiting finishes inside Spawn,
      // or at the latest before the yield below, and its answer joins the batch.
      ++u->batch;
      u->gathering = true;
      auto svc = self->service.load();
      auto* ours = dynamic_cast<const Service*>(svc.get());
      for (int i = 0; i < n; ++i) {
        if (u->in[i].msg_hdr.msg_flags & MSG_TRUNC) {
          log::Debugln("[DNS Server] drop a UDP query larger than %d bytes", static_cast<int>(kSlot));
          continue;
        }
        const uint8_t* p = u->buf.get() + i * kSlot;
        std::span<const uint8_t> wire(p, u->in[i].msg_len);
        if (ours && answerNow(*ours, wire, u->view, u->now[i])) {
          u->nowReady[i] = true;
          continue;
        }
        Msg q(p, p + u->in[i].msg_len);
        ++u->pending;
        runtime::Spawn(asio::any_io_executor(u->strand),
                       answerUDP(self, u, i, u->batch, std::move(q), u->from[i], u->in[i].msg_hdr.msg_namelen));
      }
      if (u->pending > 0) co_await asio::post(u->strand, asio::use_awaitable);
      u->gathering = false;
      u->pending = 0;
      int m = 0;
      for (int i = 0; i < n; ++i) {
        Msg* a = u->nowReady[i] ? &u->now[i] : u->out[i] ? &*u->out[i] : nullptr;
        if (!a) continue;
        u->outIov[m] = {a->data(), a->size()};
        u->outHdr[m] = {};
        u->outHdr[m].msg_hdr.msg_name = &u->from[i];
        u->outHdr[m].msg_hdr.msg_namelen = u->in[i].msg_hdr.msg_namelen;
        u->outHdr[m].msg_hdr.msg_iov = &u->outIov[m];
        u->outHdr[m].msg_hdr.msg_iovlen = 1;
        ++m;
      }
      if (m > 0) co_await u->sendAll(u->outHdr, m);
      for (int i = 0; i < n; ++i) {
        u->out[i].reset();
        u->nowReady[i] = false;
      }
    }
    u.reset();
    self.reset();
    done.reset();
  }

  static runtime::Task<void> answerUDP(std::shared_ptr<server> self, udpSocketPtr u, int slot, uint64_t batch, Msg q,
                                       sockaddr_storage to, socklen_t toLen) {
    auto op = serveDNS(self, std::move(q));
    auto reply = co_await std::move(op);
    if (u->gathering && u->batch == batch) {
      u->out[slot] = std::move(reply);
      --u->pending;
      co_return;
    }
    if (!reply) co_return;
    co_await u->sendAlone(*reply, to, toLen);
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
      udpOpen = !current->udpSockets.empty();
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
  out.first = current->udpAddr;
  if (current->tcpListener) {
    auto e = current->tcpListener->Addr();
    out.second = AddrPort(e.Addr().Unmap(), e.Port()).String();
  }
  return out;
}

}  // namespace korvel::dns
