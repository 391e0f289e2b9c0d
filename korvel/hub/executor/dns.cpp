/*
 * Builds the DNS side of the kernel from the parsed dns block and publishes it in the resolver
 * facade. The settings are copied into a dns::Config, one call builds the main, proxy and direct
 * resolvers from it, and an enhancer and a service are put around them. The DNS server is
 * re-created last, so it gets a service whose parts are already in their slots.
 */
#include "korvel/hub/executor/dns.h"

#include "korvel/component/resolver/enhancer.h"
#include "korvel/component/resolver/host.h"
#include "korvel/component/resolver/relay.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/config/dns.h"
#include "korvel/dns/enhancer.h"
#include "korvel/dns/resolver.h"
#include "korvel/dns/server.h"
#include "korvel/dns/service.h"

namespace korvel::hub::executor {

void updateDNS(const config::DNS* c, bool generalIPv6) {
  if (!c || !c->Enable) {
    resolver::SetPrimaryResolver(nullptr);
    resolver::SetActiveEnhancer(nullptr);
    resolver::SetDnsService(nullptr);
    resolver::SetProxyHostResolver(nullptr);
    resolver::SetDirectOutboundResolver(nullptr);
    dns::ReCreateServer("", nullptr);
    return;
  }
  // The resolvers follow the facade's IPv6 switch; the enhancer keeps an IPv6 pool only with both switches on.
  bool ipv6 = c->IPv6 && generalIPv6;
  dns::Config rc;
  rc.NameServer = c->NameServer;
  rc.Fallback = c->Fallback;
  rc.DefaultNameserver = c->DefaultNameserver;
  rc.ProxyServerNameserver = c->ProxyServerNameserver;
  rc.DirectNameServer = c->DirectNameServer;
  rc.DirectFollowPolicy = c->DirectFollowPolicy;
  rc.IPv6Timeout = c->IPv6Timeout;
  rc.FallbackIPFilter = c->FallbackIPFilter;
  rc.FallbackDomainFilter = c->FallbackDomainFilter;
  rc.NameServerPolicy = c->NameServerPolicy;
  rc.ProxyServerPolicy = c->ProxyServerPolicy;
  rc.CacheAlgorithm = c->CacheAlgorithm;
  rc.CacheMaxSize = c->CacheMaxSize;
  auto built = dns::NewResolver(rc);
  auto set = std::make_shared<dns::Resolvers>();
  set->Main = built.Main;
  set->ProxyResolver = built.Proxy;
  set->DirectResolver = built.Direct;

  auto enhancer = dns::NewEnhancer(ipv6, c->EnhancedMode, c->FakeIPPool, c->FakeIPPool6, c->FakeIPSkipper,
                                   c->FakeIPTTL, c->UseHosts);
  // The facade still holds the previous enhancer here, so PatchFrom gets the old one; after
  // SetActiveEnhancer below, the new one would be patched from itself. The cast skips an empty
  // slot or another enhancer type.
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::ActiveEnhancer())) {
    enhancer->PatchFrom(*old);
  }
  auto service = dns::NewService(set, enhancer);

  resolver::SetPrimaryResolver(set);
  resolver::SetActiveEnhancer(enhancer);
  resolver::SetDnsService(service);
  resolver::SetSystemHostsEnabled(c->UseSystemHosts);

  // A true Invalid() is what selects the dedicated resolver here; with a null resolver or a false
  // result the slot gets Main. The direct resolver follows the same rule.
  bool proxyValid = built.Proxy && built.Proxy->Invalid();
  resolver::SetProxyHostResolver(proxyValid ? resolver::ResolverPtr(built.Proxy) : resolver::ResolverPtr(built.Main));
  bool directValid = built.Direct && built.Direct->Invalid();
  resolver::SetDirectOutboundResolver(directValid ? resolver::ResolverPtr(built.Direct)
                                                  : resolver::ResolverPtr(built.Main));
  dns::ReCreateServer(c->Listen, service);
}

}  // namespace korvel::hub::executor
