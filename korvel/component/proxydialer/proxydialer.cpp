/*
 * Turns a proxy into a dialer and adapts dialers to other calling conventions. A dial or listen
 * builds fresh metadata, hands it to the proxy and, with statistic, wraps the resulting connection
 * in a tracker. The proxy is either fixed when the dialer is built or looked up by name for each
 * call; both kinds share dialProxy and listenTo. The remaining classes wrap another dialer, to
 * take socket addresses or to pass its calls through a slow-down gate. Since dials are coroutines,
 * what they need after a suspension is held by value in their own frames.
 */
#include "korvel/component/proxydialer/proxydialer.h"

#include "korvel/common/base/format.h"
#include "korvel/common/net/bind.h"
#include "korvel/component/dialer/entry.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::proxydialer {
namespace {

using constant::MetadataPtr;

// Made anew for each dial, because the steps that follow write the network and destination into it
// and a tracker may be given it.
MetadataPtr innerMetadata() {
  auto m = std::make_shared<constant::Metadata>();
  m->Type = constant::Type::INNER;
  return m;
}

// With statistic, a connection is listed in the statistics but its bytes stay out of the totals.
Task<Result<constant::PacketConnPtr>> listenPacket(constant::ProxyAdapterPtr proxy, ContextPtr ctx, MetadataPtr m,
                                                   bool statistic) {
  // m is shared with the caller, so the network set here is also what dialProxy sees afterwards
  // when it resolves the destination.
  m->NetWork = constant::NetWork::UDP;
  auto pc = co_await proxy->ListenPacketContext(std::move(ctx), m);
  if (!pc) co_return Fail(pc.error());
  if (!statistic) co_return std::move(*pc);
  co_return statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m, nullptr, 0, 0, false);
}

// Opens a stream, or for a network containing "udp" a packet connection tied to the one
// destination, so that both come back as a net::ConnPtr.
Task<Result<net::ConnPtr>> dialProxy(constant::ProxyAdapterPtr proxy, ContextPtr ctx, std::string network,
                                     std::string address, bool statistic) {
  auto m = innerMetadata();
  if (auto e = m->SetRemoteAddress(address)) co_return Fail(e);
  // Matches "udp", "udp4" and "udp6"; every other text, even an empty one, is dialed as a stream.
  if (network.find("udp") == std::string::npos) {
    auto c = co_await proxy->DialContext(dialer::WithoutEntryRecovery(ctx), m);
    if (!c) co_return Fail(c.error());
    if (!statistic) co_return net::ConnPtr(std::move(*c));
    co_return net::ConnPtr(statistic::NewTCPTracker(std::move(*c), statistic::DefaultManager(), m, nullptr, 0, 0, false));
  }
  auto pc = co_await listenPacket(proxy, ctx, m, statistic);
  if (!pc) co_return Fail(pc.error());
  // A domain destination is resolved through the packet connection itself, so this can only happen
  // once that is open. From here on each failure path closes it before returning.
  if (!m->Resolved()) {
    if (auto e = co_await (*pc)->ResolveUDP(ctx, m)) {
      (*pc)->Close();
      co_return Fail(e);
    }
  }
  // Read only after ResolveUDP, which is given m to fill in the address; the bound connection
  // needs an IP and port, not a name.
  auto dst = m->UDPAddr();
  if (!dst) {
    (*pc)->Close();
    co_return Fail(Errorf("dial %s: no address for %s", network, address));
  }
  co_return net::NewBindPacketConn(std::move(*pc), HostPort(*dst));
}

// The peer is already an IP and port, so unlike in dialProxy no resolving step is needed. It goes
// into the metadata for the proxy, and the returned connection is not bound to it.
Task<Result<net::PacketConnPtr>> listenTo(constant::ProxyAdapterPtr proxy, ContextPtr ctx, AddrPort rAddrPort,
                                          bool statistic) {
  auto m = innerMetadata();
  m->DstIP = rAddrPort.Addr();
  m->DstPort = rAddrPort.Port();
  auto pc = co_await listenPacket(std::move(proxy), std::move(ctx), m, statistic);
  if (!pc) co_return Fail(pc.error());
  co_return net::PacketConnPtr(std::move(*pc));
}

// Its methods are plain functions that return the task of a coroutine taking the proxy by value. A
// task already returned therefore doesn't depend on this object.
class proxyDialer final : public constant::Dialer {
 public:
  proxyDialer(constant::ProxyAdapterPtr proxy, bool statistic) : proxy_(std::move(proxy)), statistic_(statistic) {}

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    return dialProxy(proxy_, std::move(ctx), std::move(network), std::move(address), statistic_);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string,
                                                AddrPort rAddrPort) override {
    // The lambda takes network as a parameter instead of capturing it: captures live in the
    // closure, which is gone once this statement ends, while parameters are moved into the
    // coroutine's frame.
    if (!network.starts_with("udp")) {
      return [](std::string network) -> Task<Result<net::PacketConnPtr>> {
        co_return Fail(Errorf("proxyDialer only support udp network, but got: %s", network));
      }(std::move(network));
    }
    return listenTo(proxy_, std::move(ctx), rAddrPort, statistic_);
  }

 private:
  constant::ProxyAdapterPtr proxy_;
  bool statistic_;
};

// Its methods are coroutines that read the members when their body starts, so the object must
// exist until then. After the lookup they work with the proxy found and no longer touch the
// members.
class byNameProxyDialer final : public constant::Dialer {
 public:
  byNameProxyDialer(std::string name, constant::TunnelPtr tunnel)
      : proxyName_(std::move(name)), tunnel_(std::move(tunnel)) {}

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    auto p = proxy();
    if (!p) co_return Fail(p.error());
    co_return co_await dialProxy(std::move(*p), std::move(ctx), std::move(network), std::move(address), true);
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string,
                                                AddrPort rAddrPort) override {
    // The lookup comes before the network check, so an unknown name is reported even when the
    // network is wrong too.
    auto p = proxy();
    if (!p) co_return Fail(p.error());
    if (!network.starts_with("udp"))
      co_return Fail(Errorf("proxyDialer only support udp network, but got: %s", network));
    co_return co_await listenTo(std::move(*p), std::move(ctx), rAddrPort, true);
  }

 private:
  // Nothing is cached between calls, which is what lets a dial see the table as it is at that
  // moment. A name with a null entry counts as not found, so callers can use the result without a
  // null check.
  Result<constant::ProxyPtr> proxy() const {
    if (!tunnel_) return Fail(Errorf("tunnel is invalid, must be proxydialer.Tunnel, but got: %s", "<nil>"));
    auto table = tunnel_->Proxies();
    auto it = table.find(proxyName_);
    if (it == table.end() || !it->second) return Fail(Errorf("proxyName[%s] not found", proxyName_));
    return it->second;
  }

  std::string proxyName_;
  constant::TunnelPtr tunnel_;
};

// Each dial keeps its own copy of the dialer, so a dial in flight outlives the wrapper.
class singDialer final : public SingDialer {
 public:
  explicit singDialer(constant::DialerPtr d) : cDialer_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, HostPort destination) override {
    auto d = cDialer_;
    std::string address = destination.String();
    co_return co_await d->DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, HostPort destination) override {
    auto d = cDialer_;
    co_return co_await d->ListenPacket(std::move(ctx), "udp", "", destination.ToAddrPort());
  }

 private:
  constant::DialerPtr cDialer_;
};

// The counterpart of singDialer for a dialer::Dialer held by value instead of through a shared
// pointer; the copy made in DialContext keeps a suspended dial independent of this object.
class systemAddrDialer final : public SingDialer {
 public:
  explicit systemAddrDialer(dialer::Dialer d) : d_(std::move(d)) {}
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, HostPort destination) override {
    auto d = d_;
    std::string address = destination.String();
    co_return co_await d.DialContext(std::move(ctx), std::move(network), std::move(address));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, HostPort destination) override {
    // This call returns its result directly instead of a task, so d_ is used without a suspension
    // in between and needs no copy.
    auto pc = d_.ListenPacket(std::move(ctx), "udp", "", destination.ToAddrPort());
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(std::move(*pc));
  }

 private:
  dialer::Dialer d_;
};

// Passes each operation to the gate as a callable rather than a started task, so a back-off wait
// can come before the dial or listen begins.
class slowDownDialer final : public constant::Dialer {
 public:
  slowDownDialer(constant::DialerPtr d, slowdown::SlowDownPtr gate) : dialer_(std::move(d)), slowdown_(std::move(gate)) {}

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    auto d = dialer_;
    // Do receives the gate by dereference; this local pointer keeps it alive until the awaited
    // call is over, even if the wrapper goes away.
    auto gate = slowdown_;
    // The callable owns the dialer, context and texts, and passes copies of the texts on, so
    // invoking it leaves it intact.
    std::function<Task<Result<net::ConnPtr>>()> op = [d, ctx, network = std::move(network),
                                                      address = std::move(address)]() {
      return d->DialContext(ctx, network, address);
    };
    co_return co_await slowdown::Do<net::ConnPtr>(*gate, ctx, std::move(op));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    auto d = dialer_;
    auto gate = slowdown_;
    // Same scheme as in DialContext and through the same gate, so dials and listens are not slowed
    // down separately.
    std::function<Task<Result<net::PacketConnPtr>>()> op = [d, ctx, network = std::move(network),
                                                            address = std::move(address), rAddrPort]() {
      return d->ListenPacket(ctx, network, address, rAddrPort);
    };
    co_return co_await slowdown::Do<net::PacketConnPtr>(*gate, ctx, std::move(op));
  }

 private:
  constant::DialerPtr dialer_;
  slowdown::SlowDownPtr slowdown_;
};

}  // namespace

constant::DialerPtr New(constant::ProxyAdapterPtr proxy, bool statistic) {
  return std::make_shared<proxyDialer>(std::move(proxy), statistic);
}

constant::DialerPtr NewByName(std::string proxyName, constant::TunnelPtr tunnel) {
  return std::make_shared<byNameProxyDialer>(std::move(proxyName), std::move(tunnel));
}

SingDialerPtr NewSingDialer(constant::DialerPtr d) { return std::make_shared<singDialer>(std::move(d)); }

AddrDialerPtr NewAddrDialer(dialer::Dialer d) { return std::make_shared<systemAddrDialer>(std::move(d)); }

// The gate is shared, not copied: wrappers built with the same one go through the same back-off
// state.
constant::DialerPtr NewSlowDownDialer(constant::DialerPtr d, slowdown::SlowDownPtr gate) {
  return std::make_shared<slowDownDialer>(std::move(d), std::move(gate));
}

}  // namespace korvel::proxydialer
