/*
 * Picks a member for each connection with a strategy function fixed when the group is built.
 * NewLoadBalance checks the strategy text and compiles the filters, then choose hands the current
 * member list to that function for stream and packet dials alike. Strategies with a memory keep it
 * behind a shared_ptr captured in the closure, so it survives changes of the list. When no member
 * tried is alive they fall back to the first one, so a dial is still attempted. Failed stream
 * dials are counted by GroupBase, which starts a health check through trigger.
 */
#include "korvel/adapter/outboundgroup/loadbalance.h"
#include "korvel/adapter/outboundgroup/registry.h"

#include <libpsl.h>

#include <boost/json.hpp>

#include "korvel/common/base/format.h"
#include "korvel/common/lru/lru.h"
#include "korvel/common/utils/maphash.h"

namespace korvel::outboundgroup {
namespace {

// The newer of libpsl's own list and the system's; loaded once, kept for the process.
const psl_ctx_t* suffixList() {
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* l = psl_latest(nullptr);
    // psl_builtin can also return null when libpsl was built without a list; registrableDomain
    // tests for that.
    return l ? l : psl_builtin();
  }();
  return list;
}

Task<void> runHealthCheck(std::weak_ptr<LoadBalance> group) {
  // g stays in the coroutine frame across the await, so a group found alive is held until its
  // check is done.
  if (auto g = group.lock()) co_await g->healthCheck();
}

// The salt of a random draw: the wall clock's nanoseconds (never a test clock, which may stand still).
uint64_t nowNanos() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

// jumpHash takes a 32-bit count; the clamp keeps a larger size from turning negative.
int32_t memberCount(const std::vector<ProxyPtr>& members) {
  return static_cast<int32_t>(std::min<size_t>(members.size(), INT32_MAX));
}

}  // namespace

const Error& ErrUnsupportedStrategy() {
  // Allocated and never freed, so the reference stays valid even while other statics are being
  // destroyed.
  static const Error& e = *new Error("unsupported strategy");
  return e;
}

std::string registrableDomain(std::string_view host) {
  const psl_ctx_t* list = suffixList();
  if (!list || host.empty()) return {};
  // The list is in lower case; host names compare without regard to it.
  std::string lower(host);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const char* d = psl_registrable_domain(list, lower.c_str());
  return d ? std::string(d) : std::string();
}

std::string getKey(const constant::MetadataPtr& m) {
  if (!m) return {};
  // Hosts under one registrable domain share a key: a.example.com and b.example.com both give
  // "example.com" and so hash alike. An IP literal is returned first, because the suffix list
  // deals in domain names and its labels mean nothing for an address.
  if (!m->Host.empty()) {
    if (IP::Parse(m->Host)) return m->Host;
    if (auto d = registrableDomain(m->Host); !d.empty()) return d;
  }
  if (m->DstIP.IsValid()) return m->DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::MetadataPtr& m) {
  if (!m) return {};
  // With the source in the key, two clients bound for the same site get separate sticky entries.
  return m->SrcIP.String() + getKey(m);
}

// Growing from n to n+1 buckets moves a key either nowhere or to the new bucket, so adding a
// member at the end disturbs few destinations. Key 1 jumps first to 6: with up to 6 buckets it
// lands in 0, with 7 it lands in 6.
int32_t jumpHash(uint64_t key, int32_t buckets) {
  int64_t b = 0;
  int64_t j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    // The divisor is at most 2^31, so the quotient is at least 1 and j always passes b; the loop
    // therefore ends. The 64-bit j holds jumps beyond the int32 range.
    j = static_cast<int64_t>(static_cast<double>(b + 1) *
                             (static_cast<double>(int64_t{1} << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int32_t>(b);
}

// Read from the raw entry because GroupCommonOption has no such field. Other texts pass through
// unchanged and are rejected by NewLoadBalance.
std::string parseStrategy(const structure::Value& entry) {
  const structure::Value* s = entry.Find("strategy");
  if (s && s->kind() == structure::Value::Kind::String) return s->AsString();
  return "consistent-hashing";
}

strategyFn strategyConsistentHashing(std::string testUrl) {
  return [url = std::move(testUrl)](const std::vector<ProxyPtr>& members, const constant::MetadataPtr& m, bool) {
    uint64_t key = utils::MapHash(getKey(m));
    int32_t n = memberCount(members);
    // Up to five draws with neighbouring keys move a destination off a dead member, and a given
    // key takes the same detour each time while the list and the liveness stay the same. Draws may
    // repeat a member, hence the full scan afterwards.
    for (int i = 0; i < 5; ++i) {
      auto& p = members[static_cast<size_t>(jumpHash(key, n))];
      if (p->AliveForTestUrl(url)) return p;
      ++key;
    }
    for (auto& p : members)
      if (p->AliveForTestUrl(url)) return p;
    return members.front();
  };
}

strategyFn strategyRoundRobin(std::string testUrl) {
  // std::function copies its closure and a mutex cannot be copied, so the turn is shared by
  // pointer.
  struct turn {
    std::mutex mu;
    int64_t index = 0;
  };
  return [url = std::move(testUrl), t = std::make_shared<turn>()](const std::vector<ProxyPtr>& members,
                                                                  const constant::MetadataPtr&, bool touch) {
    std::lock_guard lk(t->mu);
    auto n = static_cast<int64_t>(members.size());
    for (int64_t i = 0; i < n; ++i) {
      auto& p = members[static_cast<size_t>((t->index + i) % n)];
      if (!p->AliveForTestUrl(url)) continue;
      // With 3 members, index 2 and member 2 dead, i = 1 picks member 0 and the index becomes (2 +
      // 1 + 1) % 3 = 1. Without touch the same member is returned but the turn does not move.
      if (touch) t->index = (t->index + i + 1) % n;
      return p;
    }
    return members.front();
  };
}

strategyFn strategyStickySessions(std::string testUrl, strategyClock clock) {
  using cache = lru::LruCache<uint64_t, int64_t>;
  std::shared_ptr<cache> c;
  if (clock)
    c = std::make_shared<cache>(std::initializer_list<cache::Option>{
        cache::WithSize(kStickyCacheSize), cache::WithAge(kStickyMaxAgeSeconds), cache::WithClock(clock)});
  else
    c = std::make_shared<cache>(
        std::initializer_list<cache::Option>{cache::WithSize(kStickyCacheSize), cache::WithAge(kStickyMaxAgeSeconds)});
  return [url = std::move(testUrl), c](const std::vector<ProxyPtr>& members, const constant::MetadataPtr& m, bool) {
    uint64_t key = utils::MapHash(getKeyWithSrcAndDst(m));
    int32_t n = memberCount(members);
    auto [cached, found] = c->Get(key);
    // The cache holds a position, not a name, so it is used only while it fits the current list. A
    // new draw mixes in the time, which spreads fresh sessions instead of binding them to the
    // key's hash.
    int64_t candidate = found && cached >= 0 && cached < n ? cached : jumpHash(key + nowNanos(), n);
    for (int i = 1; i < 5; ++i) {
      auto& p = members[static_cast<size_t>(candidate)];
      if (p->AliveForTestUrl(url)) {
        if (!(found && i == 1)) c->Set(key, candidate);
        return p;
      }
      // Each draw reads the clock anew but may hit the same dead member again; after four tries
      // the first member is taken without asking whether it is alive.
      candidate = jumpHash(key + nowNanos(), n);
    }
    // Position 0 is remembered to match the member returned, so the next call with this key tries
    // it first.
    c->Set(key, 0);
    return members.front();
  };
}

LoadBalance::LoadBalance(GroupBaseOption base, groupFilters filters, strategyFn strategy, bool disableUDP,
                         std::string testUrl, std::string expectedStatus)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(disableUDP),
      strategyFn_(std::move(strategy)),
      testUrl_(std::move(testUrl)),
      expectedStatus_(std::move(expectedStatus)) {}

// The list returned by GetProxies lives until the end of this expression, which covers the whole
// strategy call.
ProxyPtr LoadBalance::choose(const constant::MetadataPtr& m, bool touch) const {
  return strategyFn_(*GetProxies(touch), m, touch);
}

// Holds the group weakly, since the trigger travels into counting tasks and connection callbacks
// that may outlast it.
GroupBase::Trigger LoadBalance::trigger() {
  return [group = weak_from_this()] { return runHealthCheck(group); };
}

// Not a coroutine: the member is chosen when this is called, not when the task is awaited, and
// before m is moved away.
Task<Result<constant::ConnPtr>> LoadBalance::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = choose(m, true);
  return dialCounting(weak_from_this(), std::move(p), std::move(ctx), std::move(m), trigger());
}

// Unlike a stream dial, a failure here is returned without being counted, so it starts no health
// check.
Task<Result<constant::PacketConnPtr>> LoadBalance::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = choose(m, true);
  auto c = co_await p->ListenPacketContext(std::move(ctx), std::move(m));
  if (c) (*c)->AppendToChains(*this);
  co_return c;
}

// Asks without touch, so that a query neither advances the round robin nor touches the providers.
bool LoadBalance::IsL3Protocol(const constant::MetadataPtr& m) const { return choose(m, false)->IsL3Protocol(m); }

Result<std::string> LoadBalance::MarshalJSON() const {
  boost::json::array all;
  for (auto& p : *GetProxies(false)) all.emplace_back(p->Name());
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["expectedStatus"] = expectedStatus_;
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["testUrl"] = testUrl_;
  o["type"] = constant::String(Type());
  return boost::json::serialize(o);
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                                    std::vector<ProviderPtr> providers, const std::string& strategy,
                                                    strategyClock clock) {
  // The strategy is checked before the filters, so an entry wrong in both reports the strategy.
  // Each closure takes its own copy of the URL for liveness; the group keeps another for
  // MarshalJSON.
  strategyFn fn;
  if (strategy == "consistent-hashing")
    fn = strategyConsistentHashing(option.URL);
  else if (strategy == "round-robin")
    fn = strategyRoundRobin(option.URL);
  else if (strategy == "sticky-sessions")
    fn = strategyStickySessions(option.URL, std::move(clock));
  else
    return Fail(Errorf("%w: %s", ErrUnsupportedStrategy(), strategy));

  auto b = NewGroupBaseOption(option, constant::AdapterType::LoadBalance, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(b);
  if (!filters) return Fail(filters.error());
  return std::make_shared<LoadBalance>(std::move(b), std::move(*filters), std::move(fn), option.DisableUDP,
                                       option.URL, option.ExpectedStatus);
}

namespace {
// Its constructor's errors go out without the group's name.
Result<outbound::ProxyAdapterPtr> built(Result<std::shared_ptr<LoadBalance>> made) {
  if (!made) return Fail(made.error());
  return outbound::ProxyAdapterPtr(std::move(*made));
}
// Leaves the clock argument at its empty default, so sticky entries age by the cache's own clock.
Result<outbound::ProxyAdapterPtr> buildLoadBalance(const GroupCommonOption& o, const structure::Value& entry,
    constant::ProxyPtr fallback, std::vector<ProviderPtr> providers) {
  return built(
      NewLoadBalance(o, std::move(fallback), std::move(providers), parseStrategy(entry)));
}

const Registrar<GroupKind> kLoadBalance{{"load-balance"}, {true, &buildLoadBalance}};
}  // namespace

}  // namespace korvel::outboundgroup
