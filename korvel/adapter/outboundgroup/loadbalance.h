// LoadBalance ("load-balance"): spreads connections over the live members by one of three strategies:
// consistent hashing of the destination's registrable domain, round robin, or sticky sessions keyed on the
// source and destination. The group has no current choice and no member can be set.
#pragma once

#include <chrono>
#include <functional>

#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/outboundgroup/option.h"
#include "korvel/common/structure/value.h"

namespace korvel::outboundgroup {

// "unsupported strategy", behind which an unknown strategy text stands.
const Error& ErrUnsupportedStrategy();

// Chooses a member from a never-empty member list for one connection (metadata may be null).
using strategyFn = std::function<ProxyPtr(const std::vector<ProxyPtr>&, const constant::MetadataPtr&, bool touch)>;
// The wall clock the sticky entries' ages are read from.
using strategyClock = std::function<std::chrono::system_clock::time_point()>;

// Sticky entries: how many, and for how long after they were stored.
inline constexpr int kStickyCacheSize = 1000;
inline constexpr int64_t kStickyMaxAgeSeconds = 600;

strategyFn strategyConsistentHashing(std::string testUrl);
strategyFn strategyRoundRobin(std::string testUrl);
strategyFn strategyStickySessions(std::string testUrl, strategyClock clock = {});

// The destination's key: an IP literal host as written, else its registrable domain, else the destination IP's
// text; "" with nothing to key on.
std::string getKey(const constant::MetadataPtr& m);
// The source IP's text directly followed by getKey.
std::string getKeyWithSrcAndDst(const constant::MetadataPtr& m);
// The host's registrable domain (public suffix plus one label) from the public-suffix list; "" when it has
// none (a bare suffix, a single label, no list installed).
std::string registrableDomain(std::string_view host);
// Jump consistent hash: the bucket in [0, buckets) of key; 0 for no buckets.
int32_t jumpHash(uint64_t key, int32_t buckets);

class LoadBalance final : public GroupBase, public std::enable_shared_from_this<LoadBalance> {
 public:
  LoadBalance(GroupBaseOption base, groupFilters filters, strategyFn strategy, bool disableUDP, std::string testUrl,
              std::string expectedStatus);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) override;
  // Members are not asked.
  bool SupportUDP() const override { return !disableUDP_; }
  bool IsL3Protocol(const constant::MetadataPtr& m) const override;
  ProxyPtr Unwrap(const constant::MetadataPtr& m, bool touch) override { return choose(m, touch); }
  // {"all", "emptyFallback", "expectedStatus", "hidden", "icon", "testUrl", "type"}
  Result<std::string> MarshalJSON() const override;
  std::string Now() const override { return {}; }

 private:
  ProxyPtr choose(const constant::MetadataPtr& m, bool touch) const;
  GroupBase::Trigger trigger();

  bool disableUDP_;
  strategyFn strategyFn_;
  std::string testUrl_;
  std::string expectedStatus_;
};

// The entry's "strategy" text; "consistent-hashing" when it is absent or no text.
std::string parseStrategy(const structure::Value& entry);

// Fails with "unsupported strategy: <text>" for a strategy other than "consistent-hashing", "round-robin" and
// "sticky-sessions" (compared exactly).
Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    std::vector<ProviderPtr> providers, const std::string& strategy,
                                                    strategyClock clock = {});

}  // namespace korvel::outboundgroup
