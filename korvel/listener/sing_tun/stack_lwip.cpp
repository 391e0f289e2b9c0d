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
#include "korvel/component/netstack/addr.h"
#include "korvel/component/netstack/lwip.h"
#include "korvel/component/netstack/tcp_stream.h"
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
using coreLock = netstack::CoreLock;
using netstack::FromLwip;
using netstack::ToLwip;

// One instance per process, shared with the user-space stack devices.
void startLibrary() { netstack::StartLwip(); }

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
    const ip_addr_t a4 = ToLwip(addr4);
    ip4_addr_t mask, gw;
    IP4_ADDR(&mask, 255, 255, 255, 252);
    ip4_addr_set_zero(&gw);
    const ip_addr_t a6 = ToLwip(addr6);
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
    {
      coreLock lk;
      if (listen_) {
        tcp_arg(listen_, nullptr);
        tcp_accept(listen_, nullptr);
        tcp_close(listen_);
        listen_ = nullptr;
      }
    }
    reg_->AbortAll();
  }

 private:
  static err_t onAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<userTCP*>(arg);
    if (!self || err != ERR_OK || !pcb) return ERR_VAL;
    const IP remote = FromLwip(&pcb->remote_ip);
    auto key = self->nat_.FlowOf(remote.Is6(), remote, pcb->remote_port);
    auto st = std::make_shared<netstack::TcpState>();
    if (!key || !self->reg_->Add(st)) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    netstack::AttachTcp(pcb, st.get());
    self->accepted_.emplace_back(std::make_shared<netstack::TcpConn>(st, self->reg_, key->dst, key->src), *key);
    return ERR_OK;
  }

  stackBase& s_;
  std::shared_ptr<lwipHost> h_;
  natTable nat_{true, std::chrono::seconds(0)};
  tcp_pcb* listen_ = nullptr;
  std::shared_ptr<netstack::TcpRegistry> reg_ = std::make_shared<netstack::TcpRegistry>();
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
    const ip_addr_t dst = ToLwip(client_);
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
    const IP remote = FromLwip(addr);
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
