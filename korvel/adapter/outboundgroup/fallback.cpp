/*
 * Sends traffic through the first member, in list order, that counts as alive for the group's test
 * URL, unless a member has been fixed by name. Dials, listens and capability queries all choose
 * through findAliveProxy(), so they follow the same rule. The fixed name, selected_, is shared
 * between callers and guarded by mu_; Set() and ForceSet() write it, and findAliveProxy() clears
 * it when that member is found dead. Dials also carry a trigger that can start a health check of
 * the group.
 */
#include "korvel/adapter/outboundgroup/fallback.h"
#include "korvel/adapter/outboundgroup/registry.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "korvel/common/base/runtime.h"

namespace korvel::outboundgroup {
namespace {

// A group that is already gone is skipped; one that still exists is kept alive by g until the
// check ends.
Task<void> runHealthCheck(std::weak_ptr<Fallback> group) {
  if (auto g = group.lock()) co_await g->healthCheck();
}

// Runs on a background context, so only the time-out bounds it, not the caller's context. The
// result is dropped because later picks ask the member itself whether it is alive.
Task<void> testMember(ProxyPtr p, std::string url, utils::IntRanges<uint16_t> expected) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kFallbackSetTestTimeout);
  (void)co_await p->URLTest(ctx, std::move(url), std::move(expected));
  cancel();
}

}  // namespace

Fallback::Fallback(GroupBaseOption base, groupFilters filters, bool disableUDP, std::string testUrl,
                   std::string expectedStatus)
    : GroupBase(std::move(base), std::move(filters)),
      disableUDP_(disableUDP),
      testUrl_(std::move(testUrl)),
      expectedStatus_(std::move(expectedStatus)) {}

std::string Fallback::fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

// With nothing fixed, members A (dead) and B (alive) give B; if both are dead, A is returned so
// that the caller still has something to try. The list must not be empty. Although const, a call
// may clear the fixed name.
ProxyPtr Fallback::findAliveProxy(bool touch) const {
  auto members = GetProxies(touch);
  auto sel = fixed();
  for (auto& p : *members) {
    if (!sel.empty()) {
      if (p->Name() != sel) continue;
      if (p->AliveForTestUrl(testUrl_)) return p;
      // Found dead: unfixed for good, unless a Set came in meanwhile.
      {
        std::lock_guard lk(mu_);
        if (selected_ == sel) selected_.clear();
      }
      sel.clear();
      continue;
    }
    if (p->AliveForTestUrl(testUrl_)) return p;
  }
  return members->front();
}

GroupBase::Trigger Fallback::trigger() {
  // Holds the group weakly, so a stored trigger does not prolong its life.
  return [group = weak_from_this()] { return runHealthCheck(group); };
}

// Not a coroutine itself: the member is chosen at the call, not when the returned task is awaited.
Task<Result<constant::ConnPtr>> Fallback::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = findAliveProxy(true);
  return dialCounting(weak_from_this(), std::move(p), std::move(ctx), std::move(m), trigger());
}

Task<Result<constant::PacketConnPtr>> Fallback::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = findAliveProxy(true);
  auto c = co_await p->ListenPacketContext(std::move(ctx), std::move(m));
  // Only a connection that was really opened records this group in its chain.
  if (c) (*c)->AppendToChains(*this);
  co_return c;
}

// The group's own switch wins over whatever the chosen member supports.
bool Fallback::SupportUDP() const {
  if (disableUDP_) return false;
  return findAliveProxy(false)->SupportUDP();
}

bool Fallback::IsL3Protocol(const constant::MetadataPtr& m) const { return findAliveProxy(false)->IsL3Protocol(m); }

// An unknown name is refused before anything changes. The name is fixed before the test and the
// test's outcome is not reported, so success means "fixed", not "alive"; a member that proves dead
// is dropped at a later pick.
Task<Error> Fallback::Set(std::string name) {
  ProxyPtr member;
  for (auto& p : *GetProxies(false)) {
    if (p->Name() == name) {
      member = p;
      break;
    }
  }
  if (!member) co_return Error("proxy not exist");
  ForceSet(name);
  if (member->AliveForTestUrl(testUrl_)) co_return Error();
  // A status text that does not parse accepts every status.
  auto expected = utils::NewUnsignedRanges<uint16_t>(expectedStatus_);
  auto ranges = expected ? std::move(*expected) : utils::IntRanges<uint16_t>{};
  // Awaited, not waited for: the caller's thread stays free while the test runs (up to its time-out).
  auto test = testMember(member, testUrl_, std::move(ranges));
  co_await std::move(test);
  co_return Error();
}

// Does not check that the name belongs to a member; Set() does so first. An empty name lifts the
// fix.
void Fallback::ForceSet(std::string name) {
  std::lock_guard lk(mu_);
  selected_ = std::move(name);
}

Result<std::string> Fallback::MarshalJSON() const {
  boost::json::array all;
  for (auto& p : *GetProxies(false)) all.emplace_back(p->Name());
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["expectedStatus"] = expectedStatus_;
  o["fixed"] = fixed();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["now"] = Now();
  o["testUrl"] = testUrl_;
  o["type"] = constant::String(Type());
  return boost::json::serialize(o);
}

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProviderPtr> providers) {
  auto b = NewGroupBaseOption(option, constant::AdapterType::Fallback, std::move(emptyFallback), std::move(providers));
  // Filters are compiled while b is still whole, since it is moved into the group below; a bad
  // filter means no group is built.
  auto filters = compileGroupFilters(b);
  if (!filters) return Fail(filters.error());
  return std::make_shared<Fallback>(std::move(b), std::move(*filters), option.DisableUDP, option.URL,
                                    option.ExpectedStatus);
}

namespace {
Result<outbound::ProxyAdapterPtr> buildFallback(const GroupCommonOption& o, const structure::Value&,
    constant::ProxyPtr fallback, std::vector<ProviderPtr> providers) {
  return namedResult(o, NewFallback(o, std::move(fallback), std::move(providers)));
}

// Registers the builder under "fallback" during static initialisation.
const Registrar<GroupKind> kFallback{{"fallback"}, {true, &buildFallback}};
}  // namespace

}  // namespace korvel::outboundgroup
