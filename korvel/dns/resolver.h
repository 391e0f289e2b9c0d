// The kernel's DNS resolver: answer cache, merged identical queries, nameserver policies, fallback group and a
// parallel exchange over each group; and the resolver set the configuration installs in the facade.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "korvel/component/resolver/resolver.h"
#include "korvel/dns/cache.h"
#include "korvel/dns/client.h"

namespace korvel::constant {
class DomainMatcher;
class IpMatcher;
}  // namespace korvel::constant

namespace korvel::dns {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;

struct Policy {
  std::string Domain;  // a domain pattern, or empty with a Matcher
  DomainMatcherPtr Matcher;
  std::vector<NameServer> NameServers;
};

class dnsPolicy {
 public:
  virtual ~dnsPolicy() = default;
  // domain without its trailing dot; an empty list is no match.
  virtual std::vector<dnsClientPtr> Match(std::string_view domain) const = 0;
  virtual std::string Kind() const = 0;  // "trie" or "matcher"
};
using dnsPolicyPtr = std::shared_ptr<const dnsPolicy>;

struct Config {
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<dns::NameServer> DefaultNameserver;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
  uint32_t IPv6Timeout = 0;  // milliseconds
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::vector<Policy> NameServerPolicy;
  std::vector<Policy> ProxyServerPolicy;
  std::string CacheAlgorithm;
  int CacheMaxSize = 0;
  std::chrono::milliseconds FallbackOnErrorTimeout{0};
  // The wall clock the cache's expiry times are read from; the system clock when empty.
  Clock Now;
};

class Resolver final : public resolver::Resolver, public std::enable_shared_from_this<Resolver> {
 public:
  struct State;
  explicit Resolver(std::shared_ptr<State> s);
  ~Resolver() override;

  // resolver::Resolver
  void ClearCache() override;
  Task<Result<std::vector<uint8_t>>> ExchangeContext(ContextPtr ctx, std::vector<uint8_t> m) override;
  bool Invalid() const override;
  Task<Result<std::vector<IP>>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<std::vector<IP>>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<std::vector<IP>>> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override;

  Task<Result<std::vector<IP>>> LookupIPPrimaryIPv4(ContextPtr ctx, std::string host);

  // A fresh cached answer to q written over out, without waiting; false on a miss or a stale entry, which
  // ExchangeContext answers (and refreshes).
  bool CachedNow(const Question& q, Msg& out);

  // What the resolver was built from (tests and the start-up system resolver read these).
  const std::vector<dnsClientPtr>& Main() const;
  const std::vector<dnsClientPtr>& FallbackClients() const;
  const std::vector<dnsPolicyPtr>& Policies() const;
  void SetMain(std::vector<dnsClientPtr> main);

 private:
  std::shared_ptr<State> s_;
};
using DnsResolverPtr = std::shared_ptr<Resolver>;

// The set the configuration installs as the primary resolver: the main resolver's operations, and the
// proxy-server and direct resolvers beside it.
class Resolvers final : public resolver::Resolver {
 public:
  DnsResolverPtr Main;
  DnsResolverPtr ProxyResolver;
  DnsResolverPtr DirectResolver;

  // resolver::Resolver
  void ClearCache() override;
  Task<Result<std::vector<uint8_t>>> ExchangeContext(ContextPtr ctx, std::vector<uint8_t> m) override;
  bool Invalid() const override;
  Task<Result<std::vector<IP>>> LookupIP(ContextPtr ctx, std::string host) override;
  Task<Result<std::vector<IP>>> LookupIPv4(ContextPtr ctx, std::string host) override;
  Task<Result<std::vector<IP>>> LookupIPv6(ContextPtr ctx, std::string host) override;
  void ResetConnection() override;
  Task<Result<std::vector<uint8_t>>> ResolveECH(ContextPtr ctx, std::string host) override;
};
using ResolversPtr = std::shared_ptr<Resolvers>;

struct NewResolverResult {
  DnsResolverPtr Main;
  DnsResolverPtr Proxy;   // absent without proxy-server nameservers
  DnsResolverPtr Direct;  // absent without direct nameservers
};
NewResolverResult NewResolver(const Config& c);

// The parallel exchange over clients: reply, whether it may be cached, error.
struct batchResult {
  Msg Reply;
  bool Cacheable = true;
  Error Err;
};
Task<batchResult> batchExchange(ContextPtr ctx, std::vector<dnsClientPtr> clients, Msg m);

// "all DNS requests failed"
const Error& ErrAllFailed();

}  // namespace korvel::dns
