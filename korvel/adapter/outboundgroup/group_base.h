// The base of every proxy group: its members drawn from an ordered list of providers through the group's
// filters (cached until a provider's version moves), the dial-failure counting that starts a health check, and
// the group delay test. ProxyGroup and SelectAble are how the core host and the REST interface steer groups.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/regex/regex.h"
#include "korvel/constant/iface/provider.h"

namespace korvel::outboundgroup {

using constant::ProxyPtr;
using net::Task;
using ProviderPtr = constant::provider::ProxyProviderPtr;
using DelayMap = std::map<std::string, uint16_t>;

// The kernel's default test URL; the core host replaces it when it applies a configuration.
std::string DefaultTestURL();
void SetDefaultTestURL(std::string url);

// Member tests of one group delay test in flight at once.
inline constexpr int64_t kGroupTestParallel = 50;

class ProxyGroup {
 public:
  virtual ~ProxyGroup() = default;
  virtual bool Hidden() const = 0;
  virtual std::string Icon() const = 0;
  // The member's name that carries connections now.
  virtual std::string Now() const = 0;
  virtual std::vector<ProviderPtr> Providers() const = 0;
  virtual std::vector<ProxyPtr> Proxies() const = 0;
  virtual void Touch() = 0;
  // Member name to delay; "get delay: all proxies timeout" when no member answered.
  virtual Task<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) = 0;
};

class SelectAble : public virtual ProxyGroup {
 public:
  // "proxy not exist" when no member bears the name. Awaitable: a fallback group tests the member first.
  virtual Task<Error> Set(std::string name) = 0;
  virtual void ForceSet(std::string name) = 0;
};

struct GroupCommonOption;

struct GroupBaseOption {
  std::string Name;
  constant::AdapterType Type = constant::AdapterType::Selector;
  bool Hidden = false;
  std::string Icon;
  std::string Filter;         // backquote-separated patterns
  std::string ExcludeFilter;  // backquote-separated patterns
  std::string ExcludeType;    // "|"-separated adapter type names
  int64_t TestTimeout = 0;    // ms; 0 is 5000
  int64_t MaxFailedTimes = 0; // 0 is 5
  ProxyPtr EmptyFallback;
  std::vector<ProviderPtr> Providers;
};

// The base part of a group's option, from the common keys of its configuration entry.
GroupBaseOption NewGroupBaseOption(const GroupCommonOption& option, constant::AdapterType type, ProxyPtr emptyFallback,
                                   std::vector<ProviderPtr> providers);

// The option's patterns, compiled; a piece that does not compile is a configuration error.
struct groupFilters {
  std::vector<regex::RegexPtr> filterRegs;
  std::vector<regex::RegexPtr> excludeFilterRegs;
  std::vector<std::string> excludeTypeArray;
};
Result<groupFilters> compileGroupFilters(const GroupBaseOption& opt);
// Splits at every backquote, keeping empty pieces (which match every name).
std::vector<std::string> splitFilter(std::string_view text);

class GroupBase : public outbound::Base, public virtual ProxyGroup {
 public:
  GroupBase(GroupBaseOption opt, groupFilters filters);

  // The members: never empty (the empty fallback stands in when nothing is left). The cached list itself is
  // handed out, so that a dial copies nothing.
  using Members = std::shared_ptr<const std::vector<ProxyPtr>>;
  Members GetProxies(bool touch) const;

  bool Hidden() const override { return hidden_; }
  std::string Icon() const override { return icon_; }
  std::vector<ProviderPtr> Providers() const override { return providers_; }
  std::vector<ProxyPtr> Proxies() const override { return *GetProxies(false); }
  void Touch() override;
  Task<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) override;
  const ProxyPtr& EmptyFallback() const { return emptyFallback_; }
  int64_t testTimeout() const { return testTimeout_; }
  int64_t maxFailedTimes() const { return maxFailedTimes_; }

  using Trigger = std::function<Task<void>()>;
  // A member's dial failed: counts it in its own task and runs trigger when failures crowd together. No lock is
  // held while the trigger runs, and reports arriving meanwhile are dropped.
  void onDialFailed(constant::AdapterType memberType, const Error& err, Trigger trigger);
  void onDialSuccess();
  // Dials through member p, counting a failed dial; a connection that still owes its handshake reports its
  // first write the same way (self keeps the report from outliving the group).
  Task<Result<constant::ConnPtr>> dialCounting(std::weak_ptr<GroupBase> self, ProxyPtr p, ContextPtr ctx,
                                               constant::MetadataPtr m, Trigger trigger);
  // Every provider's health check at once; a call while one runs returns at once.
  Task<void> healthCheck();

 private:
  struct failState {
    std::mutex mu;  // failedTimes counting and failedTime
    std::atomic<int64_t> failedTimes{0};
    std::chrono::steady_clock::time_point failedTime;
    std::atomic<bool> failedTesting{false};
    std::atomic<bool> triggering{false};
  };

  bool hidden_;
  std::string icon_;
  groupFilters filters_;
  std::vector<ProviderPtr> providers_;
  std::shared_ptr<failState> fail_ = std::make_shared<failState>();
  int64_t testTimeout_;
  int64_t maxFailedTimes_;
  ProxyPtr emptyFallback_;
  mutable std::mutex getProxiesMutex_;
  mutable std::vector<uint32_t> providerVersions_;
  mutable Members providerProxies_;
  Members fallbackOnly_;
};

}  // namespace korvel::outboundgroup
