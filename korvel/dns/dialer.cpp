/*
 * Opens sockets for DNS clients straight from the host, resolving a server's name first where the
 * address holds one, and keeps the process-wide builder that decides which dialer clients get. A
 * client calls the builder with its resolver, adapter and proxy name, then dials streams or opens
 * packet sockets on the result. The builder is shared by all threads behind a mutex and starts out
 * as the direct one.
 */
#include "korvel/dns/dialer.h"

#include <mutex>

#include "korvel/common/base/format.h"
#include "korvel/component/dialer/dialer.h"

namespace korvel::dns {
namespace {

class directDialer final : public DNSDialer {
 public:
  directDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxyName)
      : r_(std::move(r)), adapter_(std::move(adapter)), proxyName_(std::move(proxyName)) {}

  // DNSDialer
  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    // Dialing through a proxy (or by rule matching) needs the tunnel, which does not exist yet.
    if (adapter_) co_return Fail(Errorf("dns dialer: dialing through a proxy adapter is not supported yet"));
    if (!proxyName_.empty()) {
      co_return Fail(Errorf("dns dialer: dialing through proxy %q is not supported yet", proxyName_));
    }
    if (network == "udp") {
      // UDP names are resolved here, so the dial below receives a literal address; a host that
      // already is an IP skips the lookup.
      auto hp = SplitHostPort(address);
      if (!hp) co_return Fail(hp.error());
      if (IP::Parse(hp->first)) co_return co_await dialer::DialContext(ctx, network, address);
      auto r = r_ ? r_ : resolver::SystemDnsResolver();
      auto ip = co_await resolver::ResolveIPWithResolver(ctx, hp->first, r);
      if (!ip) co_return Fail(ip.error());
      co_return co_await dialer::DialContext(ctx, network, JoinHostPort(ip->String(), hp->second));
    }
    std::vector<dialer::Option> opts;
    // With no resolver the option is left out and the choice stays with the dialer component.
    if (r_) opts.push_back(dialer::WithResolver(r_));
    co_return co_await dialer::DialContext(ctx, network, address, std::move(opts));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address) override {
    if (adapter_) co_return Fail(Errorf("dns dialer: dialing through a proxy adapter is not supported yet"));
    if (!proxyName_.empty()) {
      co_return Fail(Errorf("dns dialer: dialing through proxy %q is not supported yet", proxyName_));
    }
    auto hp = HostPort::Parse(address);
    if (!hp) co_return Fail(hp.error());
    IP ip = hp->Addr();
    // A host name parses without a valid address, so it is looked up before the socket opens.
    if (!ip.IsValid()) {
      auto r = r_ ? r_ : resolver::SystemDnsResolver();
      auto got = co_await resolver::ResolveIPWithResolver(ctx, hp->Fqdn(), r);
      if (!got) co_return Fail(got.error());
      ip = *got;
    }
    auto pc = dialer::NewDialer().ListenPacket(ctx, network, "", AddrPort(ip.Unmap(), hp->Port()));
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  ResolverPtr r_;
  ProxyAdapterPtr adapter_;
  std::string proxyName_;
};

std::mutex builderMu;
// Built on first use, so a call during another file's static initialisation still finds a builder.
// Callers hold builderMu.
NewDNSDialerFunc& builder() {
  static NewDNSDialerFunc f = NewDirectDNSDialer;
  return f;
}

}  // namespace

DNSDialerPtr NewDirectDNSDialer(ResolverPtr r, ProxyAdapterPtr adapter, std::string proxyName) {
  return std::make_shared<directDialer>(std::move(r), std::move(adapter), std::move(proxyName));
}

// Returns a copy, so the builder runs outside the lock and a later replacement affects just the
// dialers built after it.
NewDNSDialerFunc NewDNSDialer() {
  std::lock_guard lk(builderMu);
  return builder();
}

// An empty function restores the direct builder, so NewDNSDialer never returns an empty one.
void SetNewDNSDialer(NewDNSDialerFunc f) {
  std::lock_guard lk(builderMu);
  builder() = f ? std::move(f) : NewDirectDNSDialer;
}

}  // namespace korvel::dns
