// Selector ("select"): every connection goes through the member the user chose by name.
#pragma once

#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/outboundgroup/option.h"

namespace korvel::outboundgroup {

// Keeps the choice as a name and not as a pointer to a member, so it outlives a change of the
// member list.
class Selector final : public GroupBase, public SelectAble {
 public:
  Selector(GroupBaseOption base, groupFilters filters, bool disableUDP, std::string testUrl);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::MetadataPtr& m) const override;
  ProxyPtr Unwrap(const constant::MetadataPtr&, bool touch) override { return selectedProxy(touch); }
  // {"all", "emptyFallback", "hidden", "icon", "now", "testUrl", "type"}
  Result<std::string> MarshalJSON() const override;

  // The member really in use, which differs from the stored name while no member bears it.
  std::string Now() const override { return selectedProxy(false)->Name(); }
  Task<Error> Set(std::string name) override;
  void ForceSet(std::string name) override;

 private:
  // Dials pass touch as true; capability and status queries pass false.
  ProxyPtr selectedProxy(bool touch) const;
  std::string selected() const;

  bool disableUDP_;
  // Guards selected_; mutable so that the const readers can lock it.
  mutable std::mutex selectedMu_;
  std::string selected_;
  // Kept for the JSON form; the choice does not depend on it.
  std::string testUrl_;
};

Result<std::shared_ptr<Selector>> NewSelector(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProviderPtr> providers);

}  // namespace korvel::outboundgroup
