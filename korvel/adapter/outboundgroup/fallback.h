// Fallback ("fallback"): every connection goes through the first member, in member order, that is alive for the
// group's test URL. A fixed member wins wherever it stands while it is alive, and loses its fixed status for
// good the first time a selection finds it dead.
#pragma once

#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/outboundgroup/option.h"

namespace korvel::outboundgroup {

// How long Set waits for the test of a dead member it fixes.
inline constexpr std::chrono::seconds kFallbackSetTestTimeout{5};

class Fallback final : public GroupBase, public SelectAble, public std::enable_shared_from_this<Fallback> {
 public:
  Fallback(GroupBaseOption base, groupFilters filters, bool disableUDP, std::string testUrl,
           std::string expectedStatus);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::MetadataPtr& m) const override;
  ProxyPtr Unwrap(const constant::MetadataPtr&, bool touch) override { return findAliveProxy(touch); }
  // {"all", "emptyFallback", "expectedStatus", "fixed", "hidden", "icon", "now", "testUrl", "type"}
  Result<std::string> MarshalJSON() const override;

  std::string Now() const override { return findAliveProxy(false)->Name(); }
  // "proxy not exist" when no member bears the name. Fixing a dead member tests it first: the caller resumes
  // after up to kFallbackSetTestTimeout, and no thread waits meanwhile.
  Task<Error> Set(std::string name) override;
  void ForceSet(std::string name) override;

  std::string fixed() const;
  // The member to use; clears the fixed choice when it finds that member dead.
  ProxyPtr findAliveProxy(bool touch) const;

 private:
  GroupBase::Trigger trigger();

  bool disableUDP_;
  std::string testUrl_;
  mutable std::mutex mu_;  // selected_
  mutable std::string selected_;
  std::string expectedStatus_;
};

Result<std::shared_ptr<Fallback>> NewFallback(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                              std::vector<ProviderPtr> providers);

}  // namespace korvel::outboundgroup
