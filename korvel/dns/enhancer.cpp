/*
 * Decides whether an address is a fake one and which host it stands for, using up to two fake-IP
 * pools and an address-to-host mapping. The constructor fixes by mode which of these exist, and
 * later calls test the pointers for null before using them. Addresses enter the mapping through
 * InsertHostByIP and come back as hosts through FindHostByIP. When one enhancer replaces another,
 * PatchFrom brings the old state into the new one, so known addresses keep their hosts.
 */
#include "korvel/dns/enhancer.h"

#include "korvel/dns/mapping.h"

namespace korvel::dns {

ResolverEnhancer::ResolverEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool, fakeip::PoolPtr pool6,
                                   std::shared_ptr<const fakeip::Skipper> skipper, int fakeIPTTL, bool useHosts)
    : ipv6_(ipv6), mode_(mode), useHosts_(useHosts) {
  // Returning here leaves the pools, skipper and mapping null and the TTL 0, so FindHostByIP finds
  // nothing and InsertHostByIP does nothing.
  if (mode == constant::DNSMode::Normal) return;
  fakeIPPool_ = std::move(pool);
  if (ipv6) fakeIPPool6_ = std::move(pool6);
  // Outside normal mode the skipper is therefore non-null even when the caller passes none.
  fakeIPSkipper_ = skipper ? std::move(skipper) : std::make_shared<const fakeip::Skipper>();
  fakeIPTTL_ = fakeIPTTL > 0 ? fakeIPTTL : 1;
  mapping_ = std::make_shared<mappingCache>();
}

ResolverEnhancer::~ResolverEnhancer() = default;

std::shared_ptr<ResolverEnhancer> NewEnhancer(bool ipv6, constant::DNSMode mode, fakeip::PoolPtr pool,
                                              fakeip::PoolPtr pool6, std::shared_ptr<const fakeip::Skipper> skipper,
                                              int fakeIPTTL, bool useHosts) {
  return std::make_shared<ResolverEnhancer>(ipv6, mode, std::move(pool), std::move(pool6), std::move(skipper),
                                            fakeIPTTL, useHosts);
}

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == constant::DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == constant::DNSMode::FakeIP || mode_ == constant::DNSMode::Mapping;
}

namespace {
// Inside the pool's range and neither its gateway nor its last address.
bool inPool(const fakeip::PoolPtr& p, const IP& ip) {
  return p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast();
}
}  // namespace

bool ResolverEnhancer::IsFakeIP(const IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return inPool(fakeIPPool_, ip) || inPool(fakeIPPool6_, ip);
}

bool ResolverEnhancer::IsExistFakeIP(const IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool_ && fakeIPPool_->Exist(ip)) || (fakeIPPool6_ && fakeIPPool6_->Exist(ip));
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IP& ip) const {
  if (!FakeIPEnabled()) return false;
  return (fakeIPPool_ && fakeIPPool_->Broadcast() == ip) || (fakeIPPool6_ && fakeIPPool6_->Broadcast() == ip);
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const IP& ip) const {
  if (fakeIPPool_) {
    // The pools are asked without a look at the mode, so in mapping mode a pool that was passed in
    // still answers ahead of the mapping.
    if (auto r = fakeIPPool_->LookBack(ip); r.second) return r;
  }
  if (fakeIPPool6_) {
    if (auto r = fakeIPPool6_->LookBack(ip); r.second) return r;
  }
  if (mapping_) {
    if (auto r = mapping_->Get(ip); r.second) return r;
  }
  return {"", false};
}

void ResolverEnhancer::InsertHostByIP(const IP& ip, const std::string& host) {
  if (mapping_) mapping_->Set(ip, host);
}

Error ResolverEnhancer::FlushFakeIP() {
  std::vector<Error> errs;
  if (fakeIPPool_) {
    if (auto e = fakeIPPool_->FlushFakeIP()) errs.push_back(e);
  }
  if (fakeIPPool6_) {
    if (auto e = fakeIPPool6_->FlushFakeIP()) errs.push_back(e);
  }
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  // Two pools give at most two errors, so entries 0 and 1 are the whole list here.
  return Error::Wrap(errs[0].Text() + "\n" + errs[1].Text(), errs);
}

void ResolverEnhancer::StoreFakePoolState() {
  if (fakeIPPool_) fakeIPPool_->StoreState();
  if (fakeIPPool6_) fakeIPPool6_->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& o) {
  // CloneTo is called on the old mapping but CloneFrom on the new pools: in both cases the data
  // flows from o into this object. A part absent on either side is skipped.
  if (mapping_ && o.mapping_) o.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && o.fakeIPPool_) fakeIPPool_->CloneFrom(*o.fakeIPPool_);
  if (fakeIPPool6_ && o.fakeIPPool6_) fakeIPPool6_->CloneFrom(*o.fakeIPPool6_);
}

}  // namespace korvel::dns
