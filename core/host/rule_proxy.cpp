/*
 * Resolves a host through a resolver that belongs to the proxy in use. A call of the tunnel's hook
 * takes the installed set of resolvers, finds or builds the proxy's entry in its cache and awaits
 * the query there. Until installRuleProxyLookup has stored a set, lookups fail with an error.
 */
#include "core/host/rule_proxy.h"

#include <cstdlib>
#include <mutex>

#include "korvel/common/lru/lru.h"
#include "korvel/component/resolver/resolver.h"
#include "korvel/constant/iface/adapters.h"
#include "korvel/dns/resolver.h"
#include "korvel/tunnel/tunnel.h"

namespace tarvolen::core {

namespace {

using Cache = korvel::lru::LruCache<ProxyPtr, ResolverPtr>;

constexpr int kResponseCacheSize = 512;
constexpr std::chrono::seconds kFallbackOnErrorTimeout{2};

// Guards only the pointer. Readers copy it and let go of the lock before any lookup, so no
// coroutine waits for DNS while holding a mutex.
std::mutex installedMu;
std::shared_ptr<RuleProxyResolvers> installed;

std::shared_ptr<RuleProxyResolvers> installedResolvers() {
  std::lock_guard lk(installedMu);
  return installed;
}

}  // namespace

struct RuleProxyResolvers::cache {
  Cache entries;
  explicit cache(Clock clock)
      : entries({Cache::WithSize(kCapacity), Cache::WithAge(kMaxAgeSeconds),
                 Cache::WithEvict([](const ProxyPtr&, const ResolverPtr& r) {
                   // Runs when an entry leaves the cache. A lookup still holding the resolver
                   // keeps the object alive, but its connections are reset all the same.
                   if (r) r->ResetConnection();
                 }),
                 Cache::WithClock(std::move(clock))}) {}
};

RuleProxyURLs ruleProxyURLsFromEnv(const EnvLookup& getenv) {
  RuleProxyURLs urls;
  if (auto v = getenv(kRuleProxyDoHURLEnv); v && !v->empty()) urls.first = *v;
  if (auto v = getenv(kRuleProxyDoHFallbackURLEnv); v && !v->empty()) urls.second = *v;
  return urls;
}

ResolverPtr newRuleProxyResolver(const ProxyPtr& proxy, const std::string& first, const std::string& second) {
  // Both servers get the same proxy adapter; leaving it off one of them would let that server's
  // queries take another way out.
  auto doh = [&](const std::string& url) {
    korvel::dns::NameServer ns;
    ns.Net = "https";
    ns.Addr = url;
    ns.ProxyAdapter = proxy;
    return ns;
  };
  korvel::dns::Config c;
  c.NameServer = {doh(first)};
  c.Fallback = {doh(second)};
  c.CacheAlgorithm = "lru";
  c.CacheMaxSize = kResponseCacheSize;
  c.FallbackOnErrorTimeout = kFallbackOnErrorTimeout;
  return korvel::dns::NewResolver(c).Main;
}

RuleProxyResolvers::RuleProxyResolvers(RuleProxyURLs urls, Clock clock)
    : urls_(std::move(urls)), cache_(std::make_unique<cache>(std::move(clock))) {}

// Defined here, where cache is a complete type: the unique_ptr in the header cannot delete a type
// that is only declared.
RuleProxyResolvers::~RuleProxyResolvers() = default;

ResolverPtr RuleProxyResolvers::Resolver(const ProxyPtr& proxy) {
  return cache_->entries.GetOrStore(proxy, [&] { return newRuleProxyResolver(proxy, urls_.first, urls_.second); })
      .first;
}

// The arguments are taken by value because the coroutine can suspend: references could outlive
// what the caller passed.
Task<korvel::Result<korvel::IP>> RuleProxyResolvers::Lookup(korvel::ContextPtr ctx, std::string host, ProxyPtr proxy) {
  auto r = Resolver(proxy);
  co_return co_await korvel::resolver::ResolveIPWithResolver(std::move(ctx), std::move(host), std::move(r));
}

Task<korvel::Result<korvel::IP>> lookupRuleProxyIP(korvel::ContextPtr ctx, std::string host, ProxyPtr proxy) {
  // This local copy keeps the set, and with it the cache, alive across the co_await even if
  // another set is installed meanwhile.
  auto resolvers = installedResolvers();
  if (!resolvers) co_return korvel::Fail(korvel::Error("rule-proxy lookup is not installed"));
  co_return co_await resolvers->Lookup(std::move(ctx), std::move(host), std::move(proxy));
}

void installRuleProxyLookup() {
  auto urls = ruleProxyURLsFromEnv([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
  {
    std::lock_guard lk(installedMu);
    installed = std::make_shared<RuleProxyResolvers>(std::move(urls));
  }
  // The hook is set last, so that its first call already finds a set, and outside the lock, so
  // that the tunnel is never entered with installedMu held.
  korvel::tunnel::SetRuleProxyLookupHook(lookupRuleProxyIP);
}

}  // namespace tarvolen::core
