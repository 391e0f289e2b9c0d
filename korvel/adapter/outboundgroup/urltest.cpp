/*
 * Implements the group that prefers the member with the lowest recorded delay. Dials and queries
 * go through fast(), which shares one computation between callers and reuses its result; compute()
 * does the real choice under mu_. Setting a fixed member or finishing a health check resets that
 * reuse, so the next caller computes afresh. Failed dials are handed to the base together with a
 * trigger that can start a health check.
 */
#include "korvel/adapter/outboundgroup/urltest.h"
#include "korvel/adapter/outboundgroup/registry.h"

#include <boost/json.hpp>


namespace korvel::outboundgroup {
namespace {

// The weak pointer is taken by value and so lives in the coroutine's own frame; the lambda that
// starts this may be gone by the time it runs. Once locked, g keeps the group alive until the
// check ends.
Task<void> runHealthCheck(std::weak_ptr<URLTest> group) {
  if (auto g = group.lock()) co_await g->healthCheck();
}

}  // namespace

Task<Result<DelayMap>> urlTestDelay::URLTest(ContextPtr ctx, std::string, utils::IntRanges<uint16_t> expected) {
  return GroupBase::URLTest(std::move(ctx), testUrl_, std::move(expected));
}

URLTest::URLTest(GroupBaseOption base, groupFilters filters, bool disableUDP, std::string testUrl,
                 std::string expectedStatus)
    : urlTestDelay(std::move(base), std::move(filters), std::move(testUrl)),
      expectedStatus_(std::move(expectedStatus)),
      disableUDP_(disableUDP) {}

URLTest::Option urlTestWithTolerance(uint16_t tolerance) {
  return [tolerance](URLTest& g) { g.tolerance_ = tolerance; };
}

// The cast keeps the low 16 bits: 65586 becomes 50 and -1 becomes 65535.
std::vector<URLTest::Option> parseURLTestOption(const structure::Value& entry) {
  const structure::Value* t = entry.Find("tolerance");
  if (!t) return {};
  if (t->kind() == structure::Value::Kind::Int) return {urlTestWithTolerance(static_cast<uint16_t>(t->AsInt()))};
  if (t->kind() == structure::Value::Kind::Uint) return {urlTestWithTolerance(static_cast<uint16_t>(t->AsUint()))};
  return {};
}

std::string URLTest::fixed() const {
  std::lock_guard lk(mu_);
  return selected_;
}

ProxyPtr URLTest::compute(bool touch) const {
  auto held = GetProxies(touch);
  const auto& members = *held;
  const std::string& url = testUrl_;
  // Read before mu_ is taken below, because fixed() locks the same non-recursive mutex and would
  // deadlock after it.
  auto sel = fixed();
  std::lock_guard lk(mu_);
  // A fixed member wins whatever its delay, but only while alive. Otherwise the choice by speed
  // applies, and selected_ is kept so that the member can come back later.
  if (!sel.empty()) {
    for (auto& p : members) {
      if (p->AliveForTestUrl(url) && p->Name() == sel) {
        fastNode_ = p;
        return p;
      }
    }
  }

  // The first member starts as candidate without an alive check, so there is a result even when
  // all are dead. The comparison is strict, so of equal delays the earlier member stays. The list
  // must not be empty.
  ProxyPtr candidate = members.front();
  uint16_t min = candidate->LastDelayForTestUrl(url);
  for (size_t i = 1; i < members.size(); ++i) {
    auto& p = members[i];
    if (!p->AliveForTestUrl(url)) continue;
    if (auto d = p->LastDelayForTestUrl(url); d < min) {
      candidate = p;
      min = d;
    }
  }

  // The kept member is given up at once when it is dead or no longer in the list; the tolerance
  // counts only after that. With a tolerance of 50 and a kept delay of 200, a best of 160 changes
  // nothing (200 > 210 is false), while 140 replaces it (200 > 190).
  bool replace = !fastNode_ || !fastNode_->AliveForTestUrl(url);
  if (!replace) {
    auto name = fastNode_->Name();
    replace = std::none_of(members.begin(), members.end(), [&](const ProxyPtr& p) { return p->Name() == name; });
  }
  // Summed in 32 bits: a 16-bit sum would wrap past 65535 and replace a kept member that is no slower.
  if (!replace) replace = uint32_t{fastNode_->LastDelayForTestUrl(url)} > uint32_t{min} + tolerance_;
  if (replace) fastNode_ = candidate;
  return fastNode_;
}

ProxyPtr URLTest::fast(bool touch) const {
  auto [p, err, shared] = fastSingle_.Do([&]() -> Result<ProxyPtr> { return compute(touch); });
  // A shared result may mean compute(touch) did not run for this call, so the touch is passed to
  // the providers here.
  if (shared && touch)
    for (auto& pd : Providers()) pd->Touch();
  // A computation never fails; a joined one that faulted leaves no member, and the walk is repeated.
  if (!p) return compute(touch);
  return p;
}

// Holds the group weakly, so a pending trigger does not prolong its life. weak_from_this needs a
// group owned by a shared_ptr, as NewURLTest makes it.
GroupBase::Trigger URLTest::trigger() {
  return [group = weak_from_this()] { return runHealthCheck(group); };
}

Task<void> URLTest::healthCheck() {
  fastSingle_.Reset();
  co_await GroupBase::healthCheck();
  // A choice made while the checks were running may rest on partly updated delays; without this
  // second reset it could be reused for up to 10 s.
  fastSingle_.Reset();
}

// Not a coroutine itself: the member is chosen when this is called, not when the returned task is
// awaited.
Task<Result<constant::ConnPtr>> URLTest::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = fast(true);
  return dialCounting(weak_from_this(), std::move(p), std::move(ctx), std::move(m), trigger());
}

Task<Result<constant::PacketConnPtr>> URLTest::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = fast(true);
  auto c = co_await p->ListenPacketContext(std::move(ctx), std::move(m));
  if (!c) {
    onDialFailed(p->Type(), c.error(), trigger());
    co_return c;
  }
  (*c)->AppendToChains(*this);
  co_return c;
}

bool URLTest::SupportUDP() const {
  if (disableUDP_) return false;
  return fast(false)->SupportUDP();
}

bool URLTest::IsL3Protocol(const constant::MetadataPtr& m) const { return fast(false)->IsL3Protocol(m); }

Task<Error> URLTest::Set(std::string name) {
  for (auto& p : *GetProxies(false)) {
    if (p->Name() == name) {
      ForceSet(std::move(name));
      co_return Error();
    }
  }
  co_return Error("proxy not exist");
}

void URLTest::ForceSet(std::string name) {
  {
    std::lock_guard lk(mu_);
    selected_ = std::move(name);
  }
  // Must follow the store: if the reset came first, another thread could compute from the old name
  // and have that result reused. The reset is made after mu_ is released, and fastNode_ stays as
  // it was.
  fastSingle_.Reset();
}

Result<std::string> URLTest::MarshalJSON() const {
  boost::json::array all;
  for (auto& p : *GetProxies(false)) all.emplace_back(p->Name());
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["expectedStatus"] = expectedStatus_;
  o["fixed"] = fixed();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  // Can run a whole computation, which locks mu_, so no lock may be held here.
  o["now"] = Now();
  o["testUrl"] = testUrl_;
  o["type"] = constant::String(Type());
  return boost::json::serialize(o);
}

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            std::vector<ProviderPtr> providers, std::vector<URLTest::Option> options) {
  auto b = NewGroupBaseOption(option, constant::AdapterType::URLTest, std::move(emptyFallback), std::move(providers));
  auto filters = compileGroupFilters(b);
  if (!filters) return Fail(filters.error());
  auto g = std::make_shared<URLTest>(std::move(b), std::move(*filters), option.DisableUDP, option.URL,
                                     option.ExpectedStatus);
  // Options write tolerance_ without a lock, which works because no one else has the group yet.
  for (auto& op : options) op(*g);
  return g;
}

namespace {
Result<outbound::ProxyAdapterPtr> buildURLTest(const GroupCommonOption& o, const structure::Value& entry,
    constant::ProxyPtr fallback, std::vector<ProviderPtr> providers) {
  return namedResult(o, NewURLTest(o, std::move(fallback), std::move(providers), parseURLTestOption(entry)));
}

const Registrar<GroupKind> kURLTest{{"url-test"}, {true, &buildURLTest}};
}  // namespace

}  // namespace korvel::outboundgroup
