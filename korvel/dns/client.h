// The upstream client contract, the nameserver record it is built from, and the construction of clients by
// scheme through the scheme registry.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/dns/msg.h"

namespace korvel {
template <class Builder>
class Registry;
}
namespace korvel::constant {
class ProxyAdapter;
}
namespace korvel::resolver {
class Resolver;
}

namespace korvel::dns {

template <class T>
using Task = boost::asio::awaitable<T>;
using ResolverPtr = std::shared_ptr<resolver::Resolver>;
using ProxyAdapterPtr = std::shared_ptr<constant::ProxyAdapter>;

class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Names the server, for logs and composite clients.
  virtual std::string Address() = 0;
  virtual Task<Result<Msg>> ExchangeContext(ContextPtr ctx, Msg m) = 0;
  // Drops cached connections.
  virtual void ResetConnection() = 0;
  // True only for the bare response-code client, which the batch exchange treats apart.
  virtual bool IsRCodeClient() const { return false; }
};
using dnsClientPtr = std::shared_ptr<dnsClient>;

// One configured upstream.
struct NameServer {
  std::string Net;  // "", "tcp", "tls", "https", "quic", "dhcp", "system", "rcode", "tailscale"
  std::string Addr;
  ProxyAdapterPtr ProxyAdapter;
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;

  bool Equal(const NameServer& o) const;
};

struct Scheme;
using SchemeRegistry = korvel::Registry<Scheme>;
// The process-wide schemes.
SchemeRegistry& Schemes();

// One client per record, in order, by the scheme of its net (korvel/dns/scheme.h), each wrapped for its subnet and
// refused-type parameters; the resolver resolves the server's host name (none for the default nameservers).
std::vector<dnsClientPtr> transform(const std::vector<NameServer>& servers, ResolverPtr r,
                                    const SchemeRegistry& schemes = Schemes());

// UDP ("udp", default) or TCP (network beginning with "tcp") to address "host:port".
dnsClientPtr newClient(const std::string& addr, ResolverPtr r, const std::string& netType,
                       const std::map<std::string, std::string>& params, ProxyAdapterPtr adapter,
                       const std::string& proxyName);
// A client answering every query with the named response code, or "unsupported RCode type: <name>".
Result<dnsClientPtr> newRCodeClient(const std::string& name);
// A client that fails every exchange with err (a scheme this build cannot speak yet).
dnsClientPtr newFailingClient(std::string address, Error err);

// Tailscale outbounds hand their resolver in under their proxy name; the returned function unregisters
// exactly this registration.
std::function<void()> RegisterTailscaleDnsClient(const std::string& name, dnsClientPtr client);
dnsClientPtr newTailscaleDNSClient(std::string name);

// Wrappers applied by transform; each returns the client itself when its parameters ask for nothing.
dnsClientPtr warpClientWithEdns0Subnet(dnsClientPtr c, const std::map<std::string, std::string>& params);
dnsClientPtr warpClientWithDisableTypes(dnsClientPtr c, const std::map<std::string, std::string>& params);

}  // namespace korvel::dns
