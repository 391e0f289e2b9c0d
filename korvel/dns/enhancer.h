// The fake-IP and mapping enhancer: the pools and the address-to-host cache of the enhanced DNS modes, and the
// answers the tunnel and the facade ask of them.
#pragma once

#include <memory>
#include <string>

#include "korvel/component/fakeip/pool.h"
#include "korvel/component/resolver/enhancer.h"
#include "korvel/constant/dns.h"

namespace korvel::dns {

class mappingCache;

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  // In mode normal no pools, skipper or mapping are kept; the IPv6 pool only when ipv6 is on; a TTL below 1 is 1.
  ResolverEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                   std::shared_ptr<const fakeip::Skipper> skipper, int fakeIPTTL, bool useHosts);
  ~ResolverEnhancer() override;

  // Carries the mapping and the pools' records over from the enhancer installed before.
  void PatchFrom(const ResolverEnhancer& previous);

  // resolver::Enhancer
  bool FakeIPEnabled() const override;
  std::pair<std::string, bool> FindHostByIP(const IP& ip) const override;
  Error FlushFakeIP() override;
  void InsertHostByIP(const IP& ip, const std::string& host) override;
  bool IsExistFakeIP(const IP& ip) const override;
  bool IsFakeBroadcastIP(const IP& ip) const override;
  bool IsFakeIP(const IP& ip) const override;
  bool MappingEnabled() const override;
  void StoreFakePoolState() override;

  bool IPv6() const { return ipv6_; }
  constant::DNSMode Mode() const { return mode_; }
  const fakeip::PoolPtr& FakeIPPool() const { return fakeIPPool_; }
  const fakeip::PoolPtr& FakeIPPool6() const { return fakeIPPool6_; }
  const std::shared_ptr<const fakeip::Skipper>& Skipper() const { return fakeIPSkipper_; }
  int FakeIPTTL() const { return fakeIPTTL_; }
  // Absent in mode normal.
  const std::shared_ptr<mappingCache>& Mapping() const { return mapping_; }
  bool UseHosts() const { return useHosts_; }

 private:
  bool ipv6_;
  constant::DNSMode mode_;
  fakeip::PoolPtr fakeIPPool_;
  fakeip::PoolPtr fakeIPPool6_;
  std::shared_ptr<const fakeip::Skipper> fakeIPSkipper_;
  int fakeIPTTL_ = 0;
  std::shared_ptr<mappingCache> mapping_;
  bool useHosts_;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                              fakeip::PoolPtr pool6, std::shared_ptr<const fakeip::Skipper> skipper,
                                              int fakeIPTTL, bool useHosts);

}  // namespace korvel::dns
