// The user-space stack on lwIP. Its netif only takes packets addressed to the netif's own addresses, and the
// library offers no input hook: every flow is therefore moved, before it enters, onto the netif's private
// address and one listening port (the client side gets a private address and a port of the flow's own), and
// each answer that leaves the netif is rewritten back to come from the flow's real destination. The private
// addresses are per stack, so several netifs never share a route.
#include <cstring>
#include <deque>
#include <set>

#include "korvel/common/base/runtime.h"
#include "korvel/common/net/deadline/signal.h"
#include "korvel/component/netstack/lwip.h"
#include "korvel/listener/sing_tun/stack_base.h"
#include "korvel/log/log.h"

extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

namespace korvel::listener::sing_tun::stackdetail {

namespace {

constexpr uint16_t kTCPListenPort = 1;
constexpr uint16_t kUDPPort = 1;

// The library's core lock: every call into it from our threads holds it; its callbacks run with it held.
struct coreLock {
  coreLock() { LOCK_TCPIP_CORE(); }
  ~coreLock() { UNLOCK_TCPIP_CORE(); }
  coreLock(const coreLock&) = delete;
  coreLock& operator=(const coreLock&) = delete;
};

// One instance per process, shared with the user-space stack devices.
void startLibrary() { netstack::StartLwip(); }

ip_addr_t toLwip(const IP& ip) {
  ip_addr_t a;
  std::memset(&a, 0, sizeof a);
  const IP u = ip.Unmap();
  if (u.Is4()) {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&a)->addr, u.data(), 4);
  } else {
    IP_SET_TYPE_VAL(a, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&a)->addr, u.data(), 16);
  }
  return a;
}

IP fromLwip(const ip_addr_t* a) {
  if (IP_IS_V6(a)) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
    return IP::V6(b);
  }
  std::array<uint8_t, 4> b;
  std::memcpy(b.data(), &ip_2_ip4(a)->addr, 4);
  return IP::V4(b);
}

std::atomic<uint32_t> nextNetifId{0};

}  // namespace

// One netif of the library for one stack, with the private addresses its flows are moved to.
class lwipHost {
 public:
  IP addr4, client4, addr6, client6;
  // The netif's output, by transport; set by the engines before packets flow, run with the core lock held.
  std::function<void(std::span<uint8_t>, const Parsed&)> tcpOut, udpOut;

  Error start() {
    startLibrary();
    const uint32_t id = nextNetifId.fetch_add(1) % (1u << 20);
    const uint32_t base = (100u << 24 | 64u << 16) + id * 4;
    addr4 = IP::V4(static_cast<uint8_t>(base >> 24), static_cast<uint8_t>(base >> 16), static_cast<uint8_t>(base >> 8),
                   static_cast<uint8_t>((base & 0xff) + 1));
    client4 = nextAddr(addr4);
    std::array<uint8_t, 16> v6{0xfd, 0x7a, 0x6b, 0x76};
    v6[8] = static_cast<uint8_t>(id >> 16);
    v6[9] = static_cast<uint8_t>(id >> 8);
    v6[10] = static_cast<uint8_t>(id);
    v6[15] = 1;
    addr6 = IP::V6(v6);
    client6 = nextAddr(addr6);
    const ip_addr_t a4 = toLwip(addr4);
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 252);
    ip4_addr_set_zero(&gw);
    const ip_addr_t a6 = toLwip(addr6);
    coreLock lk;
    if (!netif_add(&nif_, ip_2_ip4(&a4), &mask, &gw, this, &lwipHost::init, ip_input)) {
      return Error("user-space stack: cannot add its interface");
    }
    added_ = true;
    s8_t idx = 0;
    if (netif_add_ip6_address(&nif_, ip_2_ip6(&a6), &idx) == ERR_OK) netif_ip6_addr_set_state(&nif_, idx, IP6_ADDR_VALID);
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
    return {};
  }

  // One rewritten packet into the library.
  void input(std::span<const uint8_t> pkt) {
    if (pkt.size() > 65535) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (!p) return;
    pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
    coreLock lk;
    if (!added_ || nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
  }

  void close() {
    coreLock lk;
    if (added_) netif_remove(&nif_);
    added_ = false;
    tcpOut = nullptr;
    udpOut = nullptr;
  }

 private:
  static err_t init(netif* n) {
    n->name[0] = 't';
    n->name[1] = 'v';
    // Answers leave whole, as the own UDP path writes them: the netif must not fragment what the device carries
    // as one packet (the rewriting cannot follow fragments). TCP keeps its own segment size.
    n->mtu = 65535;
    n->output = [](netif* n, pbuf* p, const ip4_addr_t*) { return static_cast<lwipHost*>(n->state)->output(p); };
    n->output_ip6 = [](netif* n, pbuf* p, const ip6_addr_t*) { return static_cast<lwipHost*>(n->state)->output(p); };
    return ERR_OK;
  }

  err_t output(pbuf* p) {
    std::vector<uint8_t> pkt(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    auto parsed = Parse(pkt);
    if (!parsed) return ERR_OK;  // the library's own chatter (MLD, solicitations) goes nowhere
    if (parsed->proto == kProtoTCP && tcpOut) tcpOut(pkt, *parsed);
    if (parsed->proto == kProtoUDP && udpOut) udpOut(pkt, *parsed);
    return ERR_OK;
  }

  netif nif_{};
  bool added_ = false;
};

Result<std::shared_ptr<lwipHost>> newLwipHost() {
  auto h = std::make_shared<lwipHost>();
  if (auto e = h->start()) return Fail(e);
  return h;
}

void closeLwipHost(lwipHost& h) { h.close(); }

namespace {

using doorbell = net::deadline::Slot<int>;

// What one of the library's TCP connections shares with its stream: the bytes received and not yet read, and the
// two doorbells. pcb is guarded by the core lock, the rest by mu.
struct tcpState {
  tcp_pcb* pcb = nullptr;
  std::mutex mu;
  std::deque<std::vector<std::byte>> rq;
  size_t off = 0;
  bool eof = false;
  bool dead = false;  // reset or aborted by the library
  bool rRang = false, wRang = false;
  std::shared_ptr<doorbell> readable = std::make_shared<doorbell>();
  std::shared_ptr<doorbell> writable = std::make_shared<doorbell>();

  void ringRead() { ring(rRang, *readable); }
  void ringWrite() { ring(wRang, *writable); }
  void ring(bool& rang, doorbell& d) {
    {
      std::lock_guard lk(mu);
      if (rang) return;
      rang = true;
    }
    d.Put(0);
  }

  void clearRang(bool& rang) {
    std::lock_guard lk(mu);
    rang = false;
  }

  // Under the core lock: the pcb no longer reaches this state.
  void detach() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    pcb = nullptr;
  }
};

// The connections of one engine, so that its close can abort those still open.
struct tcpRegistry {
  std::mutex mu;
  std::set<std::shared_ptr<tcpState>> open;
  bool closed = false;
};

// One of the library's TCP connections as a stream.
class lwipConn final : public net::Conn {
 public:
  lwipConn(std::shared_ptr<tcpState> s, std::shared_ptr<tcpRegistry> reg, flowKey key)
      : s_(std::move(s)), reg_(std::move(reg)), key_(std::move(key)) {}
  ~lwipConn() override { Close(); }

  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      auto n = take(buf);
      if (!n) co_return Fail(n.error());
      if (*n) {
        ack(*n);
        co_return *n;
      }
      auto [st, v] = co_await s_->readable->Take(readDeadline_.Wait());
      if (st == net::deadline::WaitStatus::Fired) co_return Fail(ErrTimeout());
      if (st == net::deadline::WaitStatus::Canceled) co_return Fail(ErrCanceled());
      s_->clearRang(s_->rRang);
    }
  }

  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      auto n = push(buf.subspan(done));
      if (!n) co_return Fail(n.error());
      if (*n) {
        done += *n;
        continue;
      }
      auto [st, v] = co_await s_->writable->Take(writeDeadline_.Wait());
      if (st == net::deadline::WaitStatus::Fired) co_return Fail(ErrTimeout());
      if (st == net::deadline::WaitStatus::Canceled) co_return Fail(ErrCanceled());
      s_->clearRang(s_->wRang);
    }
    co_return done;
  }

  Error CloseWrite() override {
    coreLock lk;
    if (s_->pcb) tcp_shutdown(s_->pcb, 0, 1);
    return {};
  }

  Error Close() override {
    {
      coreLock lk;
      if (closed_.exchange(true)) return {};
      if (tcp_pcb* pcb = s_->pcb) {
        s_->detach();
        if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      }
    }
    {
      std::lock_guard lk(reg_->mu);
      reg_->open.erase(s_);
    }
    s_->ringRead();
    s_->ringWrite();
    return {};
  }

  HostPort LocalAddr() const override { return HostPort(key_.dst); }
  HostPort RemoteAddr() const override { return HostPort(key_.src); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_.Set(t);
    return {};
  }
  Error SetWriteDeadline(net::Deadline t) override {
    writeDeadline_.Set(t);
    return {};
  }

 private:
  // The core lock is only ever held in plain functions, never across a suspension or a coroutine's return.
  // The window opens only for what was read: a slow reader slows the sender.
  void ack(size_t n) {
    coreLock lk;
    for (size_t left = n; s_->pcb && left;) {
      const auto step = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
      tcp_recved(s_->pcb, step);
      left -= step;
    }
  }
  // What has been received, up to buf's size; 0 when nothing is there yet.
  Result<size_t> take(std::span<std::byte> buf) {
    std::lock_guard lk(s_->mu);
    size_t n = 0;
    while (!s_->rq.empty() && n < buf.size()) {
      auto& front = s_->rq.front();
      const size_t step = std::min(front.size() - s_->off, buf.size() - n);
      std::memcpy(buf.data() + n, front.data() + s_->off, step);
      n += step;
      s_->off += step;
      if (s_->off == front.size()) {
        s_->rq.pop_front();
        s_->off = 0;
      }
    }
    if (n) return n;
    if (closed_) return Fail(ErrNetClosing());
    if (s_->eof) return Fail(ErrEOF());
    if (s_->dead) return Fail(ErrorFromErrno(ECONNRESET));
    return size_t{0};
  }
  // Queues what the send buffer takes now; 0 when it is full.
  Result<size_t> push(std::span<const std::byte> b) {
    coreLock lk;
    if (closed_ || !s_->pcb) return Fail(closed_ ? ErrNetClosing() : ErrorFromErrno(EPIPE));
    size_t n = std::min<size_t>({b.size(), tcp_sndbuf(s_->pcb), 0xffff});
    if (n && tcp_write(s_->pcb, b.data(), static_cast<u16_t>(n), TCP_WRITE_FLAG_COPY) != ERR_OK) n = 0;
    tcp_output(s_->pcb);
    return n;
  }

  std::shared_ptr<tcpState> s_;
  std::shared_ptr<tcpRegistry> reg_;
  flowKey key_;
  std::atomic<bool> closed_{false};
  net::deadline::PipeDeadline readDeadline_, writeDeadline_;
};

class userTCP final : public engine {
 public:
  userTCP(stackBase& s, std::shared_ptr<lwipHost> h) : s_(s), h_(std::move(h)) {}

  Error start() override {
    nat_.Setup(false, h_->addr4, h_->client4, kTCPListenPort);
    nat_.Setup(true, h_->addr6, h_->client6, kTCPListenPort);
    coreLock lk;
    h_->tcpOut = [this](std::span<uint8_t> pkt, const Parsed& p) {
      if (nat_.Reverse(pkt, p)) s_.writePacket(pkt);
    };
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
    if (!pcb) return Error("user-space stack: no TCP listener");
    if (tcp_bind(pcb, IP_ANY_TYPE, kTCPListenPort) != ERR_OK) {
      tcp_close(pcb);
      return Error("user-space stack: cannot bind its TCP listener");
    }
    listen_ = tcp_listen(pcb);
    if (!listen_) {
      tcp_close(pcb);
      return Error("user-space stack: cannot listen");
    }
    tcp_arg(listen_, this);
    tcp_accept(listen_, &userTCP::onAccept);
    return {};
  }

  // Connections the library accepts while it takes a packet are served after it let go of its lock: a task
  // started from inside could run at once on this thread and call back in.
  void input(std::span<uint8_t> pkt, const Parsed& p) override {
    if (!nat_.Forward(pkt, p)) return;
    h_->input(pkt);
    std::vector<std::pair<net::ConnPtr, flowKey>> got;
    got.swap(accepted_);
    for (auto& [conn, key] : got) s_.serve(std::move(conn), key);
  }

  void sweep(Clock::time_point now) override { nat_.Sweep(now); }

  void close() override {
    std::set<std::shared_ptr<tcpState>> open;
    {
      std::lock_guard lk(reg_->mu);
      reg_->closed = true;
      open.swap(reg_->open);
    }
    {
      coreLock lk;
      if (listen_) {
        tcp_arg(listen_, nullptr);
        tcp_accept(listen_, nullptr);
        tcp_close(listen_);
        listen_ = nullptr;
      }
      for (const auto& st : open) {
        if (tcp_pcb* pcb = st->pcb) {
          st->detach();
          tcp_abort(pcb);
        }
      }
    }
    for (const auto& st : open) {
      {
        std::lock_guard lk(st->mu);
        st->dead = true;
      }
      st->ringRead();
      st->ringWrite();
    }
  }

 private:
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<userTCP*>(arg);
    if (!self || err != ERR_OK || !pcb) return ERR_VAL;
    const IP remote = fromLwip(&pcb->remote_ip);
    auto key = self->nat_.FlowOf(remote.Is6(), remote, pcb->remote_port);
    auto st = std::make_shared<tcpState>();
    bool ok = key.has_value();
    if (ok) {
      std::lock_guard lk(self->reg_->mu);
      ok = !self->reg_->closed;
      if (ok) self->reg_->open.insert(st);
    }
    if (!ok) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    st->pcb = pcb;
    tcp_arg(pcb, st.get());
    tcp_nagle_disable(pcb);
    tcp_recv(pcb, &userTCP::onRecv);
    tcp_sent(pcb, [](void* arg, tcp_pcb*, u16_t) -> err_t {
      if (arg) static_cast<tcpState*>(arg)->ringWrite();
      return ERR_OK;
    });
    tcp_err(pcb, [](void* arg, err_t) {
      if (!arg) return;
      auto* st = static_cast<tcpState*>(arg);
      st->pcb = nullptr;  // already freed by the library
      {
        std::lock_guard lk(st->mu);
        st->dead = true;
      }
      st->ringRead();
      st->ringWrite();
    });
    self->accepted_.emplace_back(std::make_shared<lwipConn>(st, self->reg_, *key), *key);
    return ERR_OK;
  }

  static err_t onRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* st = static_cast<tcpState*>(arg);
    if (!st) {
      if (p) pbuf_free(p);
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    if (!p) {
      {
        std::lock_guard lk(st->mu);
        st->eof = true;
      }
      st->ringRead();
      return ERR_OK;
    }
    std::vector<std::byte> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    pbuf_free(p);
    {
      std::lock_guard lk(st->mu);
      st->rq.push_back(std::move(data));
    }
    st->ringRead();
    return ERR_OK;
  }

  stackBase& s_;
  std::shared_ptr<lwipHost> h_;
  natTable nat_{true, std::chrono::seconds(0)};
  tcp_pcb* listen_ = nullptr;
  std::shared_ptr<tcpRegistry> reg_ = std::make_shared<tcpRegistry>();
  // Filled by onAccept during input, on the read loop.
  std::vector<std::pair<net::ConnPtr, flowKey>> accepted_;
};

// The source a reply is sent from, while the library builds it on this thread.
thread_local const AddrPort* replyFrom = nullptr;

struct udpShared {
  udp_pcb* pcb = nullptr;  // under the core lock
};

// Replies of one UDP flow, sent through the library from the private client port of the flow.
class lwipUDPWriter final : public net::PacketConn {
 public:
  lwipUDPWriter(std::weak_ptr<udpShared> u, IP client, uint16_t natPort, AddrPort local)
      : u_(std::move(u)), client_(std::move(client)), natPort_(natPort), local_(std::move(local)) {}
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(ErrNetClosing());
  }
  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& from) override {
    auto u = u_.lock();
    if (!u || buf.size() > 65507) co_return Fail(ErrNetClosing());
    const AddrPort src = from.IsIP() ? from.ToAddrPort() : local_;
    if (auto e = send(*u, buf, src)) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override { return {}; }
  HostPort LocalAddr() const override { return HostPort(local_); }
  Error SetReadDeadline(net::Deadline) override { return {}; }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  Error send(udpShared& u, std::span<const std::byte> buf, const AddrPort& src) const {
    const ip_addr_t dst = toLwip(client_);
    coreLock lk;
    if (!u.pcb) return ErrNetClosing();
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
    if (!p) return ErrorFromErrno(ENOBUFS);
    pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
    replyFrom = &src;
    const err_t e = udp_sendto(u.pcb, p, &dst, natPort_);
    replyFrom = nullptr;
    pbuf_free(p);
    return e == ERR_OK ? Error() : ErrorFromErrno(ENOBUFS);
  }

  std::weak_ptr<udpShared> u_;
  IP client_;
  uint16_t natPort_;
  AddrPort local_;
};

class userUDP final : public engine {
 public:
  userUDP(stackBase& s, std::shared_ptr<lwipHost> h)
      : s_(s), h_(std::move(h)), nat_(false, s.options().UDPTimeout) {}

  Error start() override {
    nat_.Setup(false, h_->addr4, h_->client4, kUDPPort);
    nat_.Setup(true, h_->addr6, h_->client6, kUDPPort);
    coreLock lk;
    h_->udpOut = [this](std::span<uint8_t> pkt, const Parsed& p) {
      std::optional<AddrPort> from;
      if (replyFrom) from = *replyFrom;
      if (nat_.Reverse(pkt, p, from)) s_.writePacket(pkt);
    };
    u_->pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (!u_->pcb) return Error("user-space stack: no UDP socket");
    if (udp_bind(u_->pcb, IP_ANY_TYPE, kUDPPort) != ERR_OK) return Error("user-space stack: cannot bind UDP");
    udp_recv(u_->pcb, &userUDP::onRecv, this);
    return {};
  }

  // Datagrams the library hands over while it takes a packet are passed on after it let go of its lock.
  void input(std::span<uint8_t> pkt, const Parsed& p) override {
    if (!nat_.Forward(pkt, p)) return;
    h_->input(pkt);
    std::vector<std::pair<flowKey, std::vector<std::byte>>> got;
    got.swap(pending_);
    for (auto& [key, payload] : got) {
      std::weak_ptr<udpShared> weak = u_;
      const bool v6 = key.src.Addr().Unmap().Is6();
      const IP client = v6 ? h_->client6 : h_->client4;
      const uint16_t natPort = natPortOf_[key];
      s_.deliverPacket(key, std::move(payload), [weak, client, natPort, local = key.dst] {
        return std::make_shared<lwipUDPWriter>(weak, client, natPort, local);
      });
    }
    natPortOf_.clear();
  }

  void sweep(Clock::time_point now) override { nat_.Sweep(now); }

  void close() override {
    coreLock lk;
    if (u_->pcb) udp_remove(u_->pcb);
    u_->pcb = nullptr;
  }

 private:
  static void onRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<userUDP*>(arg);
    const IP remote = fromLwip(addr);
    auto key = self->nat_.FlowOf(remote.Is6(), remote, port);
    if (key) {
      std::vector<std::byte> data(p->tot_len);
      pbuf_copy_partial(p, data.data(), p->tot_len, 0);
      self->natPortOf_[*key] = port;
      self->pending_.emplace_back(*key, std::move(data));
    }
    pbuf_free(p);
  }

  stackBase& s_;
  std::shared_ptr<lwipHost> h_;
  natTable nat_;
  std::shared_ptr<udpShared> u_ = std::make_shared<udpShared>();
  // Filled by onRecv during input, on the read loop.
  std::vector<std::pair<flowKey, std::vector<std::byte>>> pending_;
  std::map<flowKey, uint16_t> natPortOf_;
};

}  // namespace

std::unique_ptr<engine> newUserTCP(stackBase& s, std::shared_ptr<lwipHost> h) {
  return std::make_unique<userTCP>(s, std::move(h));
}
std::unique_ptr<engine> newUserUDP(stackBase& s, std::shared_ptr<lwipHost> h) {
  return std::make_unique<userUDP>(s, std::move(h));
}

}  // namespace korvel::listener::sing_tun::stackdetail
