/*
 * Implements the group whose member is picked by name. The stored name is matched against the
 * current members at every use, and the first member serves when none bears it. Dials, capability
 * queries and the JSON form share that lookup, so they follow the same rule. Only the name is
 * guarded by the mutex, and it is copied out before the search.
 */
#include "korvel/adapter/outboundgroup/selector.h"
#include "korvel/adapter/outboundgroup/registry.h"

#include <boost/json.hpp>

namespace korvel::outboundgroup {

// Until a choice is made the fallback's name is stored. With members A and B and a fallback that
// is neither, the lookup ends at A.
Selector::Selector(GroupBaseOption base, groupFilters filters, bool disableUDP, std::string testUrl)
    : GroupBase(std::move(base), std::move(filters)), disableUDP_(disableUDP), testUrl_(std::move(testUrl)) {
  selected_ = EmptyFallback()->Name();
}

std::string Selector::selected() const {
  std::lock_guard lk(selectedMu_);
  return selected_;
}

// Falling back to the first member leaves selected_ as it is, so the choice takes effect again
// once a member with that name returns. The member list must not be empty.
ProxyPtr Selector::selectedProxy(bool touch) const {
  auto members = GetProxies(touch);
  auto want = selected();
  for (auto& p : *members)
    if (p->Name() == want) return p;
  return members->front();
}

// The member is picked once, before the wait, so a later Set affects new connections and not this
// one. The group joins the chain only after a successful dial.
Task<Result<constant::ConnPtr>> Selector::DialContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = selectedProxy(true);
  auto c = co_await p->DialContext(std::move(ctx), std::move(m));
  if (c) (*c)->AppendToChains(*this);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) {
  auto p = selectedProxy(true);
  auto c = co_await p->ListenPacketContext(std::move(ctx), std::move(m));
  if (c) (*c)->AppendToChains(*this);
  co_return c;
}

bool Selector::SupportUDP() const {
  if (disableUDP_) return false;
  return selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::MetadataPtr& m) const { return selectedProxy(false)->IsL3Protocol(m); }

Task<Error> Selector::Set(std::string name) {
  for (auto& p : *GetProxies(false)) {
    if (p->Name() == name) {
      std::lock_guard lk(selectedMu_);
      selected_ = std::move(name);
      co_return Error();
    }
  }
  co_return Error("proxy not exist");
}

// Stores the name without looking at the members; an unknown one simply leads selectedProxy to the
// first member.
void Selector::ForceSet(std::string name) {
  std::lock_guard lk(selectedMu_);
  selected_ = std::move(name);
}

Result<std::string> Selector::MarshalJSON() const {
  boost::json::array all;
  for (auto& p : *GetProxies(false)) all.emplace_back(p->Name());
  boost::json::object o;
  o["all"] = std::move(all);
  o["emptyFallback"] = EmptyFallback()->Name();
  o["hidden"] = Hidden();
  o["icon"] = Icon();
  o["now"] = Now();
  // The default URL is reported as an empty string, so a reader sees a value only when the group
  // has its own.
  o["testUrl"] = testUrl_ == DefaultTestURL() ? std::string() : testUrl_;
  o["type"] = constant::String(Type());
  return boost::json::serialize(o);
}

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProviderPtr> providers) {
  auto b = NewGroupBaseOption(option, constant::AdapterType::Selector, std::move(emptyFallback), std::move(providers));
  // The filters are compiled from b, so this must happen before b is moved into the Selector.
  auto filters = compileGroupFilters(b);
  if (!filters) return Fail(filters.error());
  return std::make_shared<Selector>(std::move(b), std::move(*filters), option.DisableUDP, option.URL);
}

namespace {
Result<outbound::ProxyAdapterPtr> buildSelector(const GroupCommonOption& o, const structure::Value&,
    constant::ProxyPtr fallback, std::vector<ProviderPtr> providers) {
  return namedResult(o, NewSelector(o, std::move(fallback), std::move(providers)));
}

const Registrar<GroupKind> kSelector{{"select"}, {false, &buildSelector}};
}  // namespace

}  // namespace korvel::outboundgroup
