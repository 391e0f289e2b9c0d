// The tunnel: the kernel's dispatcher. It holds the status, the routing mode, the process-lookup mode and the
// routing tables that every connection reads, and the one tunnel value inbounds hand their connections to.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/component/process/process.h"
#include "korvel/constant/iface/provider.h"
#include "korvel/constant/iface/rule.h"
#include "korvel/constant/iface/tunnel.h"

namespace korvel::dns {
class DNSDialer;
}
namespace korvel::resolver {
class Resolver;
}
namespace korvel::sniffer {
class Dispatcher;
}

namespace korvel::tunnel {

using constant::MetadataPtr;
using net::Task;

enum class TunnelStatus : int32_t { Suspend, Inner, Running };
enum class TunnelMode : int32_t { Global, Rule, Direct };

// "global", "rule", "direct"; "Unknown" for any other value.
std::string String(TunnelMode m);
inline std::string MarshalText(TunnelMode m) { return String(m); }
// Case is ignored; anything else fails with "invalid mode" and leaves out unchanged.
Error UnmarshalText(std::string_view text, TunnelMode& out);

void OnSuspend();
void OnInnerLoading();
void OnRunning();
TunnelStatus Status();

void SetMode(TunnelMode m);
TunnelMode Mode();
void SetFindProcessMode(process::FindProcessMode m);
process::FindProcessMode FindProcessMode();

using RuleList = std::vector<constant::RulePtr>;
using SubRules = std::map<std::string, RuleList>;
using ProxyMap = std::map<std::string, constant::ProxyPtr>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr>;
using RuleProviderMap = std::map<std::string, constant::provider::RuleProviderPtr>;

// Each replaces its tables at once; a connection already matching keeps the tables it started with.
// subRulesOwner, when given, is kept with the rules (the sets their SUB-RULE entries point at).
void UpdateRules(RuleList rules, SubRules subRules, RuleProviderMap ruleProviders,
                 std::shared_ptr<const void> subRulesOwner = nullptr);
// The same over a list held elsewhere (the applied configuration's), shared instead of copied.
void UpdateRulesShared(std::shared_ptr<const RuleList> rules, SubRules subRules, RuleProviderMap ruleProviders,
                       std::shared_ptr<const void> subRulesOwner = nullptr);
void UpdateProxies(ProxyMap proxies, ProviderMap providers);

RuleList Rules();
ProxyMap Proxies();
ProviderMap Providers();
RuleProviderMap RuleProviders();
// The proxies, then every provider's proxies by name (a provider's proxy replaces a configured one).
ProxyMap AllProxies();
// Installs the dispatcher (none turns sniffing off) and sets the switch to its enable flag.
void UpdateSniffer(std::shared_ptr<sniffer::Dispatcher> d);
// Turns sniffing on or off; ignored without an enabled dispatcher.
void SetSniffing(bool on);
bool IsSniffing();

// Resolves a host for IP rules through the proxy the rules would choose for it (set by the core host).
using RuleProxyLookupHookFn = std::function<Task<Result<IP>>(ContextPtr ctx, std::string host, constant::ProxyPtr p)>;
void SetRuleProxyLookupHook(RuleProxyLookupHookFn hook);

// The dialer of DNS clients: through the bound adapter, the named proxy or the rules ("RULES"), else direct and
// bound to the interface of that name. The DNS package's dialer builder holds it in every program that links
// the tunnel.
std::shared_ptr<dns::DNSDialer> NewDNSDialer(std::shared_ptr<resolver::Resolver> r,
                                             std::shared_ptr<constant::ProxyAdapter> adapter, std::string proxyName);

// The tunnel value: inbounds hand it connections, providers read its tables.
class tunnelValue final : public constant::Tunnel, public constant::provider::Tunnel {
 public:
  // constant::Tunnel
  Task<void> HandleTCPConn(net::ConnPtr conn, MetadataPtr m) override;
  // Never waits: a packet its worker cannot queue is dropped.
  void HandleUDPPacket(constant::UDPPacketPtr packet, MetadataPtr m) override;
  constant::NatTablePtr NatTable() const override;
  ProxyMap Proxies() const override { return tunnel::Proxies(); }

  // constant::provider::Tunnel
  ProviderMap Providers() const override { return tunnel::Providers(); }
  RuleProviderMap RuleProviders() const override { return tunnel::RuleProviders(); }
  constant::provider::RuleProviderPtr FindRuleProvider(const std::string& name) const override;
  utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override;
};

std::shared_ptr<tunnelValue> Tunnel();

}  // namespace korvel::tunnel
