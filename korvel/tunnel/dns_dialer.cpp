// The tunnel's DNS dialer: how every upstream DNS client opens its sockets. A client bound to an outbound, or
// naming a proxy (or "RULES"), sends its queries through that outbound; these connections are tracked like
// user connections but not counted in the traffic totals. Any other name is the interface a direct socket binds
// to.
#include "korvel/common/net/bind.h"
#include "korvel/component/dialer/dialer.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/dialer.h"
#include "korvel/tunnel/internal.h"
#include "korvel/tunnel/statistic/manager.h"

namespace korvel::tunnel {
namespace {

// Turns a request for a DNS socket into a direct dial or a dial through an outbound. Both public
// calls build INNER metadata from the address, resolve the host where their path needs an IP, and
// pick the outbound: the bound adapter first, then the name as rule walk, installed proxy or
// interface. What an outbound opens is logged and wrapped in a tracker before it is returned;
// direct sockets skip both steps. The fields are set at construction and only read afterwards, so
// calls share no state that they write here.
class dnsDialer final : public dns::DNSDialer {
 public:
  dnsDialer(resolver::ResolverPtr r, constant::ProxyAdapterPtr adapter, std::string proxyName)
      : r_(std::move(r)), proxyAdapter_(std::move(adapter)), proxyName_(std::move(proxyName)) {}

  // dns::DNSDialer
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    if (auto e = m->SetRemoteAddress(address)) co_return Fail(e);
    // Whatever lacks "tcp" counts as UDP: "tcp4" gives TCP, while "udp" and an empty network give
    // UDP.
    const bool udp = network.find("tcp") == std::string::npos;
    m->NetWork = udp ? constant::NetWork::UDP : constant::NetWork::TCP;
    // UDP sends to an IP, so a name is resolved before the outbound is chosen. TCP keeps the name
    // for the outbound, except for "RULES" and L3 outbounds below.
    if (udp && !m->DstIP.IsValid()) {
      if (auto e = co_await resolveHost(ctx, *m)) co_return Fail(e);
    }

    constant::ProxyAdapterPtr outbound = proxyAdapter_;
    constant::RulePtr rule;
    std::string iface;
    if (!outbound && !proxyName_.empty()) {
      if (proxyName_ == "RULES") {
        // A TCP host may still be a name here. With DstIP filled in first, an IP rule does not
        // make the walk resolve it through the primary resolver in place of r_.
        if (!m->DstIP.IsValid()) {
          if (auto e = co_await resolveHost(ctx, *m)) co_return Fail(e);
        }
        auto route = co_await resolveMetadata(m);
        if (!route) co_return Fail(route.error());
        outbound = route->proxy;
        rule = route->rule;
      } else if (auto p = Proxies(); p.contains(proxyName_)) {
        // Taken straight from the installed proxies with no rule walk, so rule stays null in the
        // log and tracker calls.
        outbound = p.at(proxyName_);
        m->SpecialProxy = proxyName_;
      } else {
        iface = proxyName_;
      }
    }

    if (udp) {
      if (!outbound) {
        const auto to = AddrPort(m->DstIP.Unmap(), m->DstPort).String();
        co_return co_await dialDirect(ctx, network, to, iface, false);
      }
      if (!outbound->SupportUDP()) co_return Fail(Errorf("proxy adapter [%s] UDP is not supported", outbound->Name()));
      auto pc = co_await outbound->ListenPacketContext(ctx, m);
      if (!pc) {
        logMetadataErr(*m, rule, *outbound, pc.error());
        co_return Fail(pc.error());
      }
      logMetadata(*m, rule, **pc);
      auto tracked = statistic::NewUDPTracker(*pc, statistic::DefaultManager(), m, rule, 0, 0, false);
      // The caller expects a stream-like ConnPtr, so the packet connection is bound to the one
      // upstream address.
      co_return net::NewBindPacketConn(tracked, HostPort(m->DstIP.Unmap(), m->DstPort));
    }

    // Direct TCP passes on the original address, name included, and leaves the lookup to the
    // dialer, with r_ when it is set.
    if (!outbound) co_return co_await dialDirect(ctx, network, address, iface, true);
    if (outbound->IsL3Protocol(m)) {
      if (!m->DstIP.IsValid()) {
        if (auto e = co_await resolveHost(ctx, *m)) co_return Fail(e);
      }
      // Leaves DstIP as the only destination for the L3 outbound. This has to follow resolveHost,
      // which reads the name from Host.
      m->Host.clear();
    }
    auto c = co_await outbound->DialContext(ctx, m);
    if (!c) {
      logMetadataErr(*m, rule, *outbound, c.error());
      co_return Fail(c.error());
    }
    logMetadata(*m, rule, **c);
    co_return statistic::NewTCPTracker(*c, statistic::DefaultManager(), m, rule, 0, 0, false);
  }

  // Unlike DialContext the name is looked at also when empty, and UDP needs the server's address from the start.
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) override {
    auto m = std::make_shared<constant::Metadata>();
    m->Type = constant::Type::INNER;
    m->NetWork = constant::NetWork::UDP;
    if (auto e = m->SetRemoteAddress(address)) co_return Fail(e);
    if (!m->DstIP.IsValid()) {
      if (auto e = co_await resolveHost(ctx, *m)) co_return Fail(e);
    }

    constant::ProxyAdapterPtr outbound = proxyAdapter_;
    constant::RulePtr rule;
    std::string iface;
    if (!outbound) {
      if (proxyName_ == "RULES") {
        // DstIP is already valid at this point, so no lookup is needed ahead of the walk as in
        // DialContext.
        auto route = co_await resolveMetadata(m);
        if (!route) co_return Fail(route.error());
        outbound = route->proxy;
        rule = route->rule;
      } else if (auto p = Proxies(); p.contains(proxyName_)) {
        outbound = p.at(proxyName_);
        m->SpecialProxy = proxyName_;
      } else {
        iface = proxyName_;
      }
    }

    if (!outbound) {
      // An empty name leaves the interface to the dialer's defaults.
      std::vector<dialer::Option> opts;
      if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
      auto pc = dialer::NewDialer(std::move(opts)).ListenPacket(ctx, network, "", AddrPort(m->DstIP.Unmap(), m->DstPort));
      if (!pc) co_return Fail(pc.error());
      co_return net::PacketConnPtr(*pc);
    }
    if (!outbound->SupportUDP()) co_return Fail(Errorf("proxy adapter [%s] UDP is not supported", outbound->Name()));
    auto pc = co_await outbound->ListenPacketContext(ctx, m);
    if (!pc) {
      logMetadataErr(*m, rule, *outbound, pc.error());
      co_return Fail(pc.error());
    }
    logMetadata(*m, rule, **pc);
    co_return net::PacketConnPtr(statistic::NewUDPTracker(*pc, statistic::DefaultManager(), m, rule, 0, 0, false));
  }

 private:
  // Writes only DstIP and keeps Host; on failure the metadata is unchanged and the error goes back
  // to the caller. Without a resolver of its own the dialer uses the system one.
  Task<Error> resolveHost(const ContextPtr& ctx, constant::Metadata& m) const {
    auto ip = co_await resolver::ResolveIPWithResolver(ctx, m.Host, r_ ? r_ : resolver::SystemDnsResolver());
    if (!ip) co_return ip.error();
    m.DstIP = *ip;
    co_return Error();
  }

  // The parameters are references held across the await, so the task must be awaited while they
  // live; DialContext does so within its return statement.
  Task<Result<net::ConnPtr>> dialDirect(const ContextPtr& ctx, const std::string& network, const std::string& address,
                                        const std::string& iface, bool withResolver) const {
    std::vector<dialer::Option> opts;
    if (!iface.empty()) opts.push_back(dialer::WithInterface(iface));
    if (withResolver && r_) opts.push_back(dialer::WithResolver(r_));
    co_return co_await dialer::DialContext(ctx, network, address, std::move(opts));
  }

  resolver::ResolverPtr r_;
  constant::ProxyAdapterPtr proxyAdapter_;
  std::string proxyName_;
};

}  // namespace

// A non-null adapter takes precedence, and proxyName is then not looked at.
std::shared_ptr<dns::DNSDialer> NewDNSDialer(std::shared_ptr<resolver::Resolver> r,
                                             std::shared_ptr<constant::ProxyAdapter> adapter, std::string proxyName) {
  return std::make_shared<dnsDialer>(std::move(r), std::move(adapter), std::move(proxyName));
}

}  // namespace korvel::tunnel

// Every program that links the tunnel pulls this object in (the package's link options name the symbol), so DNS
// clients dial through the tunnel wherever it exists.
extern "C" const int tarvolen_korvel_tunnel_dns_dialer_slot = [] {
  korvel::dns::SetNewDNSDialer(korvel::tunnel::NewDNSDialer);
  return 1;
}();
