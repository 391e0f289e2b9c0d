/*
 * Packets passed to Write are checked for a local destination and fed to lwIP under the core lock;
 * what lwIP sends is copied into a bounded queue that Read drains. Dials and UDP sockets create
 * pcbs on the same netif, and lwIP's callbacks copy received data into shared state and wake the
 * waiting coroutine. NewDevice sets the netif up, Start must bring it up before traffic flows, and
 * Close takes it down. The core lock guards pcbs and added_; a state's own mutex may be taken
 * while the core lock is held, never the other way round.
 */
#include "korvel/component/netstack/device.h"

#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "korvel/common/base/chan.h"
#include "korvel/common/base/first_of.h"
#include "korvel/common/net/deadline/signal.h"
#include "korvel/component/netstack/addr.h"
#include "korvel/component/netstack/lwip.h"
#include "korvel/component/netstack/tcp_stream.h"

extern "C" {
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/udp.h>
}

namespace korvel::netstack {

namespace {

// Counted in whole IP packets, not bytes.
constexpr size_t kOutQueue = 1024;
// Counted in datagrams per socket; with 256 waiting, the next one is dropped.
constexpr size_t kUDPQueue = 256;

// Shared by a udpSocket, the device's registry and, as a raw pointer, lwIP's receive callback.
// Everything but pcb and the doorbell is under mu.
struct udpState {
  udp_pcb* pcb = nullptr;  // under the core lock
  std::mutex mu;
  std::deque<std::pair<std::vector<std::byte>, HostPort>> q;
  bool closed = false;
  // True from a ring until the reader has taken it, so a burst of datagrams puts one token in the
  // doorbell rather than one each.
  bool rang = false;
  std::shared_ptr<Doorbell> readable = std::make_shared<Doorbell>();

  // Puts the token after mu is released, so a reader that wakes at once does not run into the
  // lock.
  void ring() {
    {
      std::lock_guard lk(mu);
      if (rang) return;
      rang = true;
    }
    readable->Put(0);
  }
};

class device;

// The open UDP sockets of a device, so that its close can end them (its TCP connections are in a TcpRegistry).
struct registry {
  std::mutex mu;
  // Set once by the device's close; openUDP then refuses to add sockets that nobody would end.
  bool closed = false;
  std::set<std::shared_ptr<udpState>> udp;
};

// A UDP socket of the device; connected (a Conn) when made by a dial.
class udpSocket final : public net::PacketConn {
 public:
  udpSocket(std::shared_ptr<udpState> s, std::shared_ptr<registry> reg, AddrPort local)
      : s_(std::move(s)), reg_(std::move(reg)), local_(std::move(local)) {}
  ~udpSocket() override { Close(); }

  // Queued datagrams are handed out before the closed state is looked at, so what arrived before a
  // close can still be read.
  net::Task<Result<std::pair<size_t, HostPort>>> ReadFrom(std::span<std::byte> buf) override {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (!s_->q.empty()) {
          auto d = std::move(s_->q.front());
          s_->q.pop_front();
          // The datagram has already left the queue, so this failure discards it and the next read
          // gets the one after.
          if (d.first.size() > buf.size()) co_return Fail("user-space stack: datagram larger than the buffer");
          std::memcpy(buf.data(), d.first.data(), d.first.size());
          co_return std::pair{d.first.size(), d.second};
        }
        if (s_->closed) co_return Fail(ErrNetClosing());
      }
      auto [st, v] = co_await s_->readable->Take(readDeadline_.Wait());
      if (st == net::deadline::WaitStatus::Fired) co_return Fail(ErrTimeout());
      if (st == net::deadline::WaitStatus::Canceled) co_return Fail(ErrCanceled());
      std::lock_guard lk(s_->mu);
      // Cleared before the queue is looked at again: a datagram that arrives after this line rings
      // anew, and one that arrived before it is found by the next pass. Clearing after the check
      // could leave a datagram queued with no ring.
      s_->rang = false;
    }
  }

  net::Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const HostPort& to) override {
    if (!to.IsIP()) co_return Fail("user-space stack: udp destination must be an IP address");
    if (auto e = send(buf, &to)) co_return Fail(e);
    co_return buf.size();
  }

  // A null destination means the peer set by udp_connect. A plain function, not a coroutine, so
  // the core lock is released before its caller can suspend.
  Error send(std::span<const std::byte> buf, const HostPort* to) {
    // 65507 is the largest payload of a UDP datagram over IPv4: 65535 less 20 bytes of IP header
    // and 8 of UDP header. It also keeps the casts to u16_t below from cutting the size.
    if (buf.size() > 65507) return ErrorFromErrno(EMSGSIZE);
    CoreLock lk;
    // Null once either this socket or the whole device has been closed.
    if (!s_->pcb) return ErrNetClosing();
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
    if (!p) return ErrorFromErrno(ENOBUFS);
    pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
    err_t e;
    if (to) {
      const ip_addr_t dst = ToLwip(to->Addr());
      e = udp_sendto(s_->pcb, p, &dst, to->Port());
    } else {
      e = udp_send(s_->pcb, p);
    }
    // lwIP's UDP send does not take over the caller's pbuf, so it is freed here whether or not the
    // send worked.
    pbuf_free(p);
    return e == ERR_OK ? Error() : ErrorFromErrno(ENOBUFS);
  }

  Error Close() override {
    {
      CoreLock lk;
      // Both an explicit close and the destructor come here; the exchange lets just the first one
      // do the work.
      if (closed_.exchange(true)) return {};
      // The device's close may have removed the pcb already, and a second udp_remove would touch
      // freed memory.
      if (s_->pcb) udp_remove(s_->pcb);
      s_->pcb = nullptr;
    }
    {
      std::lock_guard lk(s_->mu);
      s_->closed = true;
    }
    {
      std::lock_guard lk(reg_->mu);
      // Comes after the pcb is gone: until then lwIP holds a raw pointer to the state, and the
      // registry's reference helps keep it alive.
      reg_->udp.erase(s_);
    }
    // Wakes a reader that is waiting; it finds closed set and fails.
    s_->ring();
    return {};
  }
  HostPort LocalAddr() const override { return HostPort(local_); }
  Error SetReadDeadline(net::Deadline t) override {
    readDeadline_.Set(t);
    return {};
  }
  // Sends never suspend, so there is no wait for a deadline to end.
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<udpState> s_;
  // Shared rather than reached through the device, so a socket may outlive the device and still
  // close.
  std::shared_ptr<registry> reg_;
  AddrPort local_;
  std::atomic<bool> closed_{false};
  net::deadline::PipeDeadline readDeadline_;
};

// A dialled UDP socket. Its pcb is connected, so lwIP delivers just the peer's datagrams and Read
// can leave out the sender's address.
class udpConn final : public net::Conn {
 public:
  udpConn(std::shared_ptr<udpSocket> s, AddrPort remote) : s_(std::move(s)), remote_(std::move(remote)) {}
  net::Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    auto r = co_await s_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    co_return r->first;
  }
  net::Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    if (auto e = s_->send(buf, nullptr)) co_return Fail(e);
    co_return buf.size();
  }
  Error Close() override { return s_->Close(); }
  HostPort LocalAddr() const override { return s_->LocalAddr(); }
  HostPort RemoteAddr() const override { return HostPort(remote_); }
  Error SetReadDeadline(net::Deadline t) override { return s_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline) override { return {}; }

 private:
  std::shared_ptr<udpSocket> s_;
  AddrPort remote_;
};

class device final : public Device, public std::enable_shared_from_this<device> {
 public:
  device(std::vector<IP> addrs, int mtu) : addrs_(std::move(addrs)), mtu_(mtu ? mtu : 1500) {}
  ~device() override { Close(); }

  // Runs once, before the device is handed out. If it fails, added_ stays false and the
  // destructor's Close leaves the netif alone.
  Error setup(const std::vector<Prefix>& local) {
    StartLwip();
    const Prefix* v4 = nullptr;
    std::vector<const Prefix*> v6;
    for (const auto& p : local) {
      // The first IPv4 prefix wins and later ones get no netif address; IPv6 prefixes are taken in
      // order until the netif's slots are used up.
      if (p.Addr().Unmap().Is4()) {
        if (!v4) v4 = &p;
      } else if (v6.size() < LWIP_IPV6_NUM_ADDRESSES) {
        v6.push_back(&p);
      }
    }
    ip4_addr_t a4, mask, gw;
    ip4_addr_set_zero(&a4);
    ip4_addr_set_zero(&mask);
    ip4_addr_set_zero(&gw);
    if (v4) {
      ip_addr_t a = ToLwip(v4->Addr());
      a4 = *ip_2_ip4(&a);
      const int bits = v4->Bits();
      // Builds the mask in host order: for 24 bits, 1 << 8 is 256, less one is 0xff, inverted
      // 0xffffff00. Zero bits is handled apart because shifting a 32-bit value by 32 is undefined.
      const uint32_t m = bits <= 0 ? 0 : bits >= 32 ? 0xffffffffu : ~((1u << (32 - bits)) - 1);
      ip4_addr_set_u32(&mask, lwip_htonl(m));
      addr4_ = v4->Addr().Unmap();
    }
    CoreLock lk;
    // Calls init before it returns, with this as the netif's state. With ip_input as the input
    // function, packets are processed on the thread that calls Write, which must hold the core
    // lock.
    if (!netif_add(&nif_, &a4, &mask, &gw, this, &device::init, ip_input))
      return Error("user-space stack: cannot add its interface");
    added_ = true;
    for (const Prefix* p : v6) {
      ip_addr_t a = ToLwip(p->Addr());
      s8_t idx = 0;
      if (netif_add_ip6_address(&nif_, ip_2_ip6(&a), &idx) == ERR_OK) {
        // A new address starts out tentative; marking it preferred makes it usable at once,
        // without waiting for duplicate address detection.
        netif_ip6_addr_set_state(&nif_, idx, IP6_ADDR_PREFERRED);
        // The first address the netif accepts becomes the source of IPv6 dials.
        if (!addr6_.IsValid()) addr6_ = p->Addr();
      }
    }
    return {};
  }

  Error Start() override {
    CoreLock lk;
    if (!added_) return ErrNetClosing();
    netif_set_link_up(&nif_);
    netif_set_up(&nif_);
    return {};
  }

  int MTU() const override { return mtu_; }

  net::Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string_view network,
                                              const AddrPort& dst) override {
    const IP ip = dst.Addr().Unmap();
    auto local = localFor(ip);
    if (!local) co_return Fail(local.error());
    // The 4 or 6 suffix is accepted but does not choose the family; the destination address does.
    if (network == "udp" || network == "udp4" || network == "udp6") {
      auto s = openUDP(*local, &dst);
      if (!s) co_return Fail(s.error());
      co_return net::ConnPtr(std::make_shared<udpConn>(*s, AddrPort(ip, dst.Port())));
    }
    if (network != "tcp" && network != "tcp4" && network != "tcp6")
      co_return Fail("user-space stack: unsupported network " + std::string(network));
    auto st = std::make_shared<TcpState>();
    AddrPort localAP;
    // Registered before the pcb exists, so a device that has already closed refuses the dial here.
    if (!tcp_->Add(st)) co_return Fail(ErrNetClosing());
    Error e = connect(st, *local, ip, dst.Port(), localAP);
    if (e) {
      tcp_->Forget(st);
      co_return Fail(e);
    }
    // The value received is just a wake-up; the handshake's outcome is in connectErr.
    auto waitConnected = [](Chan<int>& c) -> net::Task<Result<int>> {
      auto v = co_await c.Recv();
      if (!v) co_return Fail(ErrNetClosing());
      co_return *v;
    };
    auto r = co_await WithContext(waitConnected(st->connected), ctx);
    err_t ce;
    {
      std::lock_guard lk(st->mu);
      ce = st->connectErr;
    }
    if (!r || ce != ERR_OK || !st->pcb) {
      {
        CoreLock lk;
        if (tcp_pcb* pcb = st->pcb) {
          // Detached first because tcp_abort calls the error callback, which would otherwise write
          // to this state.
          st->Detach();
          tcp_abort(pcb);
        }
      }
      tcp_->Forget(st);
      if (!r) co_return Fail(r.error());
      if (closed_) co_return Fail(ErrNetClosing());
      // A reset in answer to the handshake arrives as ERR_RST and means refused; other failures,
      // such as lwIP giving up on its retries, are reported as a timeout.
      co_return Fail(ce == ERR_RST ? ErrorFromErrno(ECONNREFUSED) : ErrorFromErrno(ETIMEDOUT));
    }
    co_return net::ConnPtr(std::make_shared<TcpConn>(st, tcp_, localAP, AddrPort(ip, dst.Port())));
  }

  Result<net::PacketConnPtr> ListenUDP(const IP& dst) override {
    auto local = localFor(dst.Unmap());
    if (!local) return Fail(local.error());
    auto s = openUDP(*local, nullptr);
    if (!s) return Fail(s.error());
    return net::PacketConnPtr(*s);
  }

  net::Task<Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (closed_) co_return Fail(ErrNetClosing());
    auto p = out_.TryRecv();
    // A packet already queued is taken without suspending.
    if (!p) p = co_await out_.Recv();
    // closed_ is checked again after the wait: packets still queued when the device closes are not
    // delivered.
    if (!p || closed_) co_return Fail(ErrNetClosing());
    const size_t n = std::min(buf.size(), p->size());
    std::memcpy(buf.data(), p->data(), n);
    co_return n;
  }

  Error Write(std::span<const uint8_t> pkt) override {
    // Also what lets addressedToUs read the first byte.
    if (pkt.empty()) return {};
    if (closed_) return ErrNetClosing();
    // Such packets are dropped with success, as a network would. The size limit is what a pbuf's
    // 16-bit length can hold.
    if (pkt.size() > 65535 || !addressedToUs(pkt)) return {};
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(pkt.size()), PBUF_RAM);
    if (!p) return {};
    pbuf_take(p, pkt.data(), static_cast<u16_t>(pkt.size()));
    CoreLock lk;
    // An accepted packet belongs to lwIP, which frees it; one that was refused, or never offered
    // because the netif is gone, is still ours.
    if (!added_ || nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
    return {};
  }

  Error Close() override {
    // Set before anything is torn down, so reads, writes and dials that start from here on fail
    // early.
    if (closed_.exchange(true)) return {};
    tcp_->AbortAll();
    std::set<std::shared_ptr<udpState>> udp;
    {
      std::lock_guard lk(reg_->mu);
      reg_->closed = true;
      // The local set keeps the states alive until their pcbs are removed below, even if the
      // sockets go away meanwhile.
      udp.swap(reg_->udp);
    }
    {
      CoreLock lk;
      for (const auto& u : udp) {
        // Sockets are removed before the netif they are bound to.
        if (u->pcb) udp_remove(u->pcb);
        u->pcb = nullptr;
      }
      if (added_) netif_remove(&nif_);
      added_ = false;
    }
    for (const auto& u : udp) {
      {
        std::lock_guard lk(u->mu);
        u->closed = true;
      }
      u->ring();
    }
    // Releases a Read that is waiting for a packet.
    out_.Close();
    return {};
  }

 private:
  // Called by netif_add, already under the core lock; the state is the device pointer given there.
  static err_t init(netif* n) {
    auto* self = static_cast<device*>(n->state);
    n->name[0] = 'o';
    n->name[1] = 'v';
    // lwIP's field is 16 bits wide, so a larger value is capped here, while MTU() still returns
    // what was asked for.
    n->mtu = static_cast<u16_t>(std::min(self->mtu_, 65535));
    // The next-hop address is ignored: with no link layer, packets of both families go whole into
    // the same queue.
    n->output = [](netif* n, pbuf* p, const ip4_addr_t*) { return static_cast<device*>(n->state)->output(p); };
    n->output_ip6 = [](netif* n, pbuf* p, const ip6_addr_t*) { return static_cast<device*>(n->state)->output(p); };
    return ERR_OK;
  }

  // Under the core lock, on whichever thread the library sends from: never waits; a full queue drops, as a
  // device's transmit queue does.
  err_t output(pbuf* p) {
    if (closed_) return ERR_OK;
    std::vector<uint8_t> pkt(p->tot_len);
    // A packet may be spread over a chain of pbufs; this joins them. The chain stays lwIP's and is
    // not freed here.
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    out_.TrySend(std::move(pkt));
    return ERR_OK;
  }

  // Needs a non-empty packet. The version is the top half of the first byte (0x45 gives 4), and
  // the destination starts at byte 16 of an IPv4 header or byte 24 of an IPv6 one; packets shorter
  // than the fixed header are refused.
  bool addressedToUs(std::span<const uint8_t> pkt) const {
    const uint8_t v = pkt[0] >> 4;
    if (v == 4 && pkt.size() >= 20) {
      std::array<uint8_t, 4> d;
      std::memcpy(d.data(), pkt.data() + 16, 4);
      return addr4_.IsValid() && IP::V4(d) == addr4_;
    }
    if (v == 6 && pkt.size() >= 40) {
      std::array<uint8_t, 16> d;
      std::memcpy(d.data(), pkt.data() + 24, 16);
      const IP dst = IP::V6(d);
      // Link-local and multicast traffic (neighbour discovery) belongs to the netif too.
      if (d[0] == 0xff || (d[0] == 0xfe && (d[1] & 0xc0) == 0x80)) return true;
      for (const auto& a : addrs_)
        if (a.Is6() && a == dst) return true;
    }
    return false;
  }

  // Expects an unmapped address. Fails when the device has no address of the destination's family,
  // so a dial never starts without a source.
  Result<IP> localFor(const IP& dst) const {
    if (closed_) return Fail(ErrNetClosing());
    if (dst.Is4() && addr4_.IsValid()) return addr4_;
    if (dst.Is6() && addr6_.IsValid()) return addr6_;
    return Fail("user-space stack: no local address for " + dst.String());
  }

  // Kept out of the coroutine so that the core lock is never held across a suspension. On success
  // lwIP has begun the handshake, and its end is signalled through st->connected.
  Error connect(const std::shared_ptr<TcpState>& st, const IP& local, const IP& ip, uint16_t port,
                AddrPort& localAP) {
    CoreLock lk;
    if (!added_) return ErrNetClosing();
    tcp_pcb* pcb = tcp_new_ip_type(ip.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) return ErrorFromErrno(ENOBUFS);
    tcp_bind_netif(pcb, &nif_);
    const ip_addr_t la = ToLwip(local);
    // Port 0 lets lwIP pick a free port, which is read back below for the local address.
    if (tcp_bind(pcb, &la, 0) != ERR_OK) {
      tcp_close(pcb);
      return ErrorFromErrno(EADDRINUSE);
    }
    localAP = AddrPort(local, pcb->local_port);
    // lwIP keeps a raw pointer to st, so the pcb has to be detached before the last shared
    // reference goes.
    AttachTcp(pcb, st.get());
    const ip_addr_t ra = ToLwip(ip);
    err_t e = tcp_connect(pcb, &ra, port, [](void* arg, tcp_pcb*, err_t err) -> err_t {
      // Null once the state has been detached.
      if (!arg) return ERR_OK;
      auto* s = static_cast<TcpState*>(arg);
      {
        std::lock_guard lk(s->mu);
        s->connectErr = err;
      }
      s->connected.TrySend(0);
      return ERR_OK;
    });
    if (e != ERR_OK) {
      st->Detach();
      tcp_abort(pcb);
      return ErrorFromErrno(ENOBUFS);
    }
    return {};
  }

  // The state is registered first and its pcb made second. If the device closes in between, either
  // its close finds the pcb and removes it, or added_ is already false here and no pcb is made.
  Result<std::shared_ptr<udpSocket>> openUDP(const IP& local, const AddrPort* peer) {
    auto u = std::make_shared<udpState>();
    {
      std::lock_guard lk(reg_->mu);
      if (reg_->closed) return Fail(ErrNetClosing());
      reg_->udp.insert(u);
    }
    AddrPort localAP;
    Error e;
    {
      CoreLock lk;
      u->pcb = added_ ? udp_new_ip_type(local.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6) : nullptr;
      if (!u->pcb) {
        e = added_ ? ErrorFromErrno(ENOBUFS) : ErrNetClosing();
      } else {
        udp_bind_netif(u->pcb, &nif_);
        const ip_addr_t la = ToLwip(local);
        if (udp_bind(u->pcb, &la, 0) != ERR_OK) {
          e = ErrorFromErrno(EADDRINUSE);
        } else {
          localAP = AddrPort(local, u->pcb->local_port);
          if (peer) {
            const ip_addr_t ra = ToLwip(peer->Addr().Unmap());
            udp_connect(u->pcb, &ra, peer->Port());
          }
          // The raw pointer stays valid because the state is released only after udp_remove, which
          // ends the callbacks.
          udp_recv(u->pcb, &device::onUDP, u.get());
        }
        if (e) {
          udp_remove(u->pcb);
          u->pcb = nullptr;
        }
      }
    }
    if (e) {
      std::lock_guard lk(reg_->mu);
      reg_->udp.erase(u);
      return Fail(e);
    }
    return std::make_shared<udpSocket>(u, reg_, localAP);
  }

  // Runs with the core lock held and owns p, so the pbuf is copied and freed before any early
  // return.
  static void onUDP(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* u = static_cast<udpState*>(arg);
    std::vector<std::byte> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    pbuf_free(p);
    {
      std::lock_guard lk(u->mu);
      if (u->closed || u->q.size() >= kUDPQueue) return;
      // The sender's address is converted now because lwIP's pointer is good only during the
      // callback.
      u->q.emplace_back(std::move(data), HostPort(FromLwip(addr), port));
    }
    u->ring();
  }

  // Unmapped addresses of all the prefixes given, against which the destination of IPv6 input is
  // matched.
  std::vector<IP> addrs_;
  // Source addresses for dials and sockets; invalid when the device has none of that family.
  IP addr4_, addr6_;
  const int mtu_;
  // lwIP links this object into its own list, so it must stay in place until netif_remove.
  netif nif_{};
  bool added_ = false;  // under the core lock
  std::atomic<bool> closed_{false};
  Chan<std::vector<uint8_t>> out_{kOutQueue};
  std::shared_ptr<registry> reg_ = std::make_shared<registry>();
  // Shared with the connections, which take themselves out of it when they close.
  std::shared_ptr<TcpRegistry> tcp_ = std::make_shared<TcpRegistry>();
};

}  // namespace

// The device is returned with its interface still down. If setup fails, dropping the last
// reference closes it.
Result<DevicePtr> NewDevice(const std::vector<Prefix>& local, int mtu) {
  std::vector<IP> addrs;
  for (const auto& p : local) addrs.push_back(p.Addr().Unmap());
  auto d = std::make_shared<device>(std::move(addrs), mtu);
  if (auto e = d->setup(local)) return Fail(e);
  return DevicePtr(std::move(d));
}

}  // namespace korvel::netstack
