// The one door through which the kernel turns host names into addresses: the hosts table, IP literals, the
// resolver the caller names, then the system resolver. Settings are replaced whole and read atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"
#include "korvel/component/resolver/host.h"

namespace korvel::resolver {

template <class T>
using Task = boost::asio::awaitable<T>;

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual void ClearCache() = 0;
  // A whole query and its answer in DNS wire format.
  virtual Task<Result<std::vector<uint8_t>>> ExchangeContext(ContextPtr ctx, std::vector<uint8_t> msg) = 0;
  // True when the resolver can be used.
  virtual bool Invalid() const = 0;
  virtual Task<Result<std::vector<IP>>> LookupIP(ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<std::vector<IP>>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<std::vector<IP>>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
  virtual void ResetConnection() = 0;
  virtual Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) = 0;
};
using ResolverPtr = std::shared_ptr<Resolver>;

const Error& NoAddressError();   // "couldn't find ip"
const Error& WrongFamilyError(); // "ip version error"
const Error& IPv6OffError();     // "ipv6 disabled"

ResolverPtr PrimaryResolver();
void SetPrimaryResolver(ResolverPtr r);
ResolverPtr ProxyHostResolver();
void SetProxyHostResolver(ResolverPtr r);
ResolverPtr DirectOutboundResolver();
void SetDirectOutboundResolver(ResolverPtr r);
// The resolver of last resort: the one set, else the one the factory builds on first use, else (in a program
// without the DNS package) the operating system's lookup.
ResolverPtr SystemDnsResolver();
void SetSystemDnsResolver(ResolverPtr r);
// The DNS package fills this at start so that the slot holds the kernel's own resolver over the operating
// system's nameservers.
using SystemDnsResolverFactory = std::function<ResolverPtr()>;
// Returns the factory it replaces.
SystemDnsResolverFactory SetSystemDnsResolverFactory(SystemDnsResolverFactory f);
std::shared_ptr<const Hosts> HostsTable();
void SetHostsTable(std::shared_ptr<const Hosts> h);
bool SkipIPv6();
void SetSkipIPv6(bool skip);
inline constexpr std::chrono::seconds DnsQueryTimeout{5};
bool IP4PEnabled();
void SetIP4PEnable(bool on);

// A blocking name lookup: the addresses of host for family 0 (both), 4 or 6.
using SystemLookupFunc = std::function<Result<std::vector<IP>>(const std::string& host, int family)>;
// The operating system's lookup (getaddrinfo).
Result<std::vector<IP>> SystemLookup(const std::string& host, int family);
// A resolver over a blocking lookup. The lookup runs on threads of its own, never on an io thread, and a caller
// gets its context's error as soon as the context ends, also while the call still blocks (its late answer is
// dropped).
ResolverPtr NewSystemResolver(SystemLookupFunc lookup = SystemLookup);

Task<Result<std::vector<IP>>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<std::vector<IP>>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<std::vector<IP>>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIPPrefer6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IP>> ResolveIP(ContextPtr ctx, std::string host);
Task<Result<std::vector<uint8_t>>> ResolveECHWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// IPv4 (unmapped) addresses first list, the rest second; forms and order kept.
std::pair<std::vector<IP>, std::vector<IP>> SortationAddr(const std::vector<IP>& ips);

// An address in 2001::/32 carries an IPv4 address and port when the conversion is on.
std::pair<IP, std::string> LookupIP4P(const IP& ip, std::string port);

void ClearCache();
void ResetConnection();

void AddSystemDnsBlacklist(std::initializer_list<std::string_view> texts);
void RemoveSystemDnsBlacklist(std::initializer_list<std::string_view> texts);
bool IsSystemDnsBlacklisted(std::initializer_list<std::string_view> texts);

}  // namespace korvel::resolver
