// The outbounds of the kernel's own that speak no proxy protocol: Direct (also COMPATIBLE), Reject (also
// REJECT-DROP, PASS and PASS-RULE) and Dns, which answers queries through the kernel's DNS service.
#pragma once

#include "korvel/adapter/outbound/base.h"
#include "korvel/common/structure/record.h"
#include "korvel/component/loopback/detector.h"

namespace korvel::outbound {

struct DirectOption {
  BasicOption Basic;
  std::string Name;
  using Self = DirectOption;
  static constexpr auto Members() {
    return std::make_tuple(structure::record::Embed(&Self::Basic, "Basic"),
                           structure::record::Field(&Self::Name, "Name", "name").Required());
  }
  KORVEL_RECORD_FIELDS(DirectOption, "proxy")
};
using DnsOption = DirectOption;
using RejectOption = DirectOption;

class Direct final : public Base {
 public:
  Direct(BaseOption opt, loopback::Detector detector) : Base(std::move(opt)), loopBack_(std::move(detector)) {}

  // Refuses a connection coming back from one of this outbound's own sockets, then dials the destination.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;
  bool IsL3Protocol(const MetadataPtr&) const override { return true; }

 private:
  loopback::Detector loopBack_;
};

class Reject final : public Base {
 public:
  Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}
  static std::shared_ptr<Reject> zeroId(BaseOption opt);

  // A connection that ends at once, or whose buffered read waits 60 s (drop).
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;

 private:
  bool drop_;
};

class Dns final : public Base {
 public:
  explicit Dns(BaseOption opt) : Base(std::move(opt)) {}

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr m) override;
  Task<Error> ResolveUDP(ContextPtr ctx, MetadataPtr m) override;
};

// "DIRECT" and "COMPATIBLE", each with its own loopback detector (none when detection is off).
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();
std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& o, const BuildContext& ctx = {});
std::shared_ptr<Dns> NewDnsWithOption(const DnsOption& o, const BuildContext& ctx = {});
// "REJECT", "REJECT-DROP", "PASS", "PASS-RULE"; the parser's "reject" entries.
std::shared_ptr<Reject> NewReject();
std::shared_ptr<Reject> NewRejectDrop();
std::shared_ptr<Reject> NewPass();
std::shared_ptr<Reject> NewPassRule();
std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& o, const BuildContext& ctx = {});

// How long a dropped connection's buffered read holds.
inline constexpr std::chrono::seconds kDropWait{60};
// Queries above this size are dropped by the DNS packet connection.
inline constexpr size_t kDnsPacketLimit = 2048;

}  // namespace korvel::outbound
