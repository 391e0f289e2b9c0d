#include "korvel/rules/provider/rule_set.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "korvel/constant/metadata.h"
#include "korvel/log/log.h"

namespace korvel::rules::provider {
namespace {

std::atomic<cp::Tunnel*> currentTunnel{nullptr};

// The providers whose match runs on this thread now, innermost last. Matching never suspends, so a thread's
// stack is one walk's.
thread_local std::vector<const cp::RuleProvider*> matching;

struct inside {
  explicit inside(const cp::RuleProvider* p) { matching.push_back(p); }
  ~inside() { matching.pop_back(); }
  inside(const inside&) = delete;
  inside& operator=(const inside&) = delete;
};

struct swapped {
  explicit swapped(constant::Metadata& m) : m_(m) { m_.SwapSrcDst(); }
  ~swapped() { m_.SwapSrcDst(); }
  swapped(const swapped&) = delete;
  swapped& operator=(const swapped&) = delete;
  constant::Metadata& m_;
};

// Once per provider name in the process: a loop is met on every match that takes it.
[[gnu::cold]] void warnLoop(const std::string& name) {
  static std::mutex mu;
  static auto* warned = new std::set<std::string, std::less<>>();
  {
    std::lock_guard lk(mu);
    if (!warned->insert(name).second) return;
  }
  log::Warnln("[Rule] rule set %s reaches itself again while it is matched: taken as no match", name);
}

}  // namespace

void SetTunnel(std::shared_ptr<cp::Tunnel> t) {
  // Tunnels are process-wide; the ones set are kept, so that a match that read the pointer never sees it go.
  static std::mutex mu;
  static auto* kept = new std::vector<std::shared_ptr<cp::Tunnel>>();
  std::lock_guard lk(mu);
  if (t && std::find(kept->begin(), kept->end(), t) == kept->end()) kept->push_back(t);
  currentTunnel.store(t.get(), std::memory_order_release);
}

cp::Tunnel* CurrentTunnel() { return currentTunnel.load(std::memory_order_acquire); }

cp::RuleProviderPtr RuleSet::provider() const {
  if (provider_) return provider_;
  auto* t = CurrentTunnel();
  return t ? t->FindRuleProvider(ruleProviderName_) : nullptr;
}

std::pair<bool, std::string> RuleSet::Match(const common::MetadataPtr& m, const common::RuleMatchHelper& h) const {
  auto p = provider();
  if (!p) return {false, ""};
  if (std::find(matching.begin(), matching.end(), p.get()) != matching.end()) {
    warnLoop(ruleProviderName_);
    return {false, ""};
  }
  inside in(p.get());
  if (!isSrc_ && !noResolveIP_) return {p->Match(m, h), adapter_};
  common::RuleMatchHelper noResolve = h;
  noResolve.ResolveIP = nullptr;
  if (!isSrc_) return {p->Match(m, noResolve), adapter_};
  swapped s(*m);
  return {p->Match(m, noResolve), adapter_};
}

bool RuleSet::MatchDomain(std::string_view domain) const {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::string(domain);
  return Match(m, {}).first;
}

bool RuleSet::MatchIp(const IP& ip) const {
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = ip;
  return Match(m, {}).first;
}

std::shared_ptr<RuleSet> NewRuleSet(std::string providerName, std::string adapter, bool isSrc, bool noResolveIP) {
  return std::make_shared<RuleSet>(std::move(providerName), std::move(adapter), isSrc, isSrc || noResolveIP);
}

}  // namespace korvel::rules::provider
