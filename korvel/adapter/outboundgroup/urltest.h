// URLTest ("url-test"): every connection goes through the fastest live member for the group's test URL. The
// choice is kept until another member is faster by more than the tolerance, and is reused for 10 s between
// computations; a member can be fixed while it is alive.
#pragma once

#include "korvel/adapter/outboundgroup/group_base.h"
#include "korvel/adapter/outboundgroup/option.h"
#include "korvel/common/singledo/singledo.h"
#include "korvel/common/structure/value.h"

namespace korvel::outboundgroup {

// How long a computed choice is reused.
inline constexpr std::chrono::seconds kURLTestReuse{10};

// Holds the group delay test: a class cannot declare a member named like itself.
class urlTestDelay : public GroupBase {
 public:
  urlTestDelay(GroupBaseOption base, groupFilters filters, std::string testUrl)
      : GroupBase(std::move(base), std::move(filters)), testUrl_(std::move(testUrl)) {}
  // Measured against the group's own URL; the caller's is ignored.
  Task<Result<DelayMap>> URLTest(ContextPtr ctx, std::string url, utils::IntRanges<uint16_t> expected) override;

 protected:
  std::string testUrl_;
};

class URLTest final : public urlTestDelay, public SelectAble, public std::enable_shared_from_this<URLTest> {
 public:
  using Option = std::function<void(URLTest&)>;

  URLTest(GroupBaseOption base, groupFilters filters, bool disableUDP, std::string testUrl,
          std::string expectedStatus);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, constant::MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m) override;
  bool SupportUDP() const override;
  bool IsL3Protocol(const constant::MetadataPtr& m) const override;
  ProxyPtr Unwrap(const constant::MetadataPtr&, bool touch) override { return fast(touch); }
  // {"all", "emptyFallback", "expectedStatus", "fixed", "hidden", "icon", "now", "testUrl", "type"}
  Result<std::string> MarshalJSON() const override;

  std::string Now() const override { return fast(false)->Name(); }
  // "proxy not exist" when no member bears the name; a fixed choice drops the kept one.
  Task<Error> Set(std::string name) override;
  // An empty name removes the fixed choice.
  void ForceSet(std::string name) override;

  uint16_t tolerance() const { return tolerance_; }
  std::string fixed() const;
  // The current choice: kept for kURLTestReuse, then computed again from the recorded delays.
  ProxyPtr fast(bool touch) const;
  // Drops the kept choice, runs every provider's check, and drops the choice again.
  Task<void> healthCheck();

  friend Option urlTestWithTolerance(uint16_t tolerance);

 private:
  ProxyPtr compute(bool touch) const;
  GroupBase::Trigger trigger();

  mutable std::mutex mu_;  // selected_, fastNode_
  std::string selected_;
  std::string expectedStatus_;
  uint16_t tolerance_ = 0;
  bool disableUDP_;
  mutable ProxyPtr fastNode_;
  mutable singledo::Single<ProxyPtr> fastSingle_{kURLTestReuse};
};

URLTest::Option urlTestWithTolerance(uint16_t tolerance);
// The entry's "tolerance" when it is an integer (taken modulo 65536); any other kind is ignored.
std::vector<URLTest::Option> parseURLTestOption(const structure::Value& entry);

Result<std::shared_ptr<URLTest>> NewURLTest(const GroupCommonOption& option, ProxyPtr emptyFallback,
                                            std::vector<ProviderPtr> providers,
                                            std::vector<URLTest::Option> options = {});

}  // namespace korvel::outboundgroup
