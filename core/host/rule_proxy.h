// Name lookups for rules that need an IP while the connection goes through a proxy: the name is resolved with
// DNS over HTTPS through that very proxy, so neither the query nor its answer leaves the machine directly. One
// resolver per proxy object lives in a small cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/context.h"
#include "korvel/common/base/error.h"

namespace korvel::constant {
class Proxy;
}
namespace korvel::resolver {
class Resolver;
}

namespace tarvolen::core {

using ProxyPtr = std::shared_ptr<korvel::constant::Proxy>;
using ResolverPtr = std::shared_ptr<korvel::resolver::Resolver>;
template <class T>
using Task = boost::asio::awaitable<T>;

// The built-in endpoints (two public resolvers); each can be replaced at start by its environment variable.
inline constexpr const char* kRuleProxyDoHURL = "https://1.1.1.1/dns-query";
inline constexpr const char* kRuleProxyDoHFallbackURL = "https://9.9.9.9/dns-query";
inline constexpr const char* kRuleProxyDoHURLEnv = "TARVOLEN_RULE_PROXY_DOH_URL";
inline constexpr const char* kRuleProxyDoHFallbackURLEnv = "TARVOLEN_RULE_PROXY_DOH_FALLBACK_URL";

struct RuleProxyURLs {
  std::string first = kRuleProxyDoHURL;
  std::string second = kRuleProxyDoHFallbackURL;
};
// The two URLs from the environment; an unset or empty variable keeps the built-in value.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
RuleProxyURLs ruleProxyURLsFromEnv(const EnvLookup& getenv);

// A resolver asking `first` (and `second` as fallback) over DNS over HTTPS, both reached through the proxy.
ResolverPtr newRuleProxyResolver(const ProxyPtr& proxy, const std::string& first, const std::string& second);

// Resolvers by proxy identity: 32 entries, each for 300 s from when it was stored (use does not renew it). An
// evicted or expired resolver drops its upstream connections.
class RuleProxyResolvers {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr int kCapacity = 32;
  static constexpr int64_t kMaxAgeSeconds = 300;

  // clock: the wall clock the ages are read from (tests pass their own); empty is the system clock.
  explicit RuleProxyResolvers(RuleProxyURLs urls, Clock clock = {});
  ~RuleProxyResolvers();
  RuleProxyResolvers(const RuleProxyResolvers&) = delete;
  RuleProxyResolvers& operator=(const RuleProxyResolvers&) = delete;

  // The proxy's resolver, built and stored when absent (under the cache's lock, so one proxy never gets two).
  ResolverPtr Resolver(const ProxyPtr& proxy);
  // One address of host through the proxy's resolver (hosts table first), or the lookup's error unchanged.
  Task<korvel::Result<korvel::IP>> Lookup(korvel::ContextPtr ctx, std::string host, ProxyPtr proxy);

 private:
  struct cache;
  RuleProxyURLs urls_;
  std::unique_ptr<cache> cache_;
};

// The tunnel's rule-proxy lookup hook, served by the resolvers made by installRuleProxyLookup.
Task<korvel::Result<korvel::IP>> lookupRuleProxyIP(korvel::ContextPtr ctx, std::string host, ProxyPtr proxy);

// Reads the two URLs from the environment, creates the process's resolver cache and sets the tunnel's hook.
// Called once at start, before the pipe opens.
void installRuleProxyLookup();

}  // namespace tarvolen::core
