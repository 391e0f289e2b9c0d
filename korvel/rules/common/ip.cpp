/*
 * Tests the source or destination address of a connection against a prefix, the trailing bits of
 * an address, or the number found in the ASN database. Each Match gets its address from TestedIP,
 * which may have the destination resolved first, and misses when there is no valid one. The ASN
 * rule also writes its finding into the metadata.
 */
#include "korvel/rules/common/ip.h"

#include "korvel/component/geodata/geodata.h"
#include "korvel/component/mmdb/mmdb.h"
#include "korvel/log/log.h"

namespace korvel::rules::common {

const IP* TestedIP(const MetadataPtr& m, const RuleMatchHelper& h, bool src, bool noResolve) {
  // Must run before DstIP is read below, so that the address it fills in is the one tested.
  if (!noResolve && !src && h.ResolveIP) h.ResolveIP();
  const IP& ip = src ? m->SrcIP : m->DstIP;
  return ip.IsValid() ? &ip : nullptr;
}

MatchResult IPCIDR::Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
  // src_ is set by an option after construction, so it is folded in here; the other two rules do
  // that in their constructors.
  const IP* ip = TestedIP(m, h, src_, noResolve_ || src_);
  if (!ip) return {false, {}};
  // A zone is stripped before the test: fe80::1%eth0 is compared as fe80::1.
  bool hit = ip->Zone().empty() ? prefix_.Contains(*ip) : prefix_.Contains(ip->WithZone({}));
  if (!hit) return {false, {}};
  return {true, target_};
}

Result<RulePtr> NewIPCIDR(std::string_view payload, std::string target, std::initializer_list<IPCIDROption> opts) {
  auto p = Prefix::Parse(payload);
  if (!p || !p->IsValid()) return Fail(ErrPayload());
  auto r = std::make_shared<IPCIDR>(*p, std::move(target));
  for (const auto& o : opts) o.Apply(*r);
  return r;
}

MatchResult IPSuffix::Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
  const IP* ip = TestedIP(m, h, src_, noResolve_);
  // Addresses of different length never match, which also keeps the byte indexes below in range.
  if (!ip || ip->size() != ip_.size()) return {false, {}};
  const uint8_t* a = ip->data();
  const uint8_t* b = ip_.data();
  size_t n = ip_.size();
  size_t whole = static_cast<size_t>(bits_ / 8);
  for (size_t i = 0; i < whole; ++i)
    if (a[n - 1 - i] != b[n - 1 - i]) return {false, {}};
  if (int rest = bits_ % 8) {
    auto mask = static_cast<uint8_t>((1u << rest) - 1);
    size_t at = n - 1 - whole;
    if ((a[at] & mask) != (b[at] & mask)) return {false, {}};
  }
  return {true, target_};
}

Result<RulePtr> NewIPSuffix(std::string_view payload, std::string target, bool src, bool noResolve) {
  auto p = Prefix::Parse(payload);
  if (!p || !p->IsValid()) return Fail(ErrPayload());
  return std::make_shared<IPSuffix>(p->Addr(), p->Bits(), std::string(payload), std::move(target), src, noResolve);
}

MatchResult ASN::Match(const MetadataPtr& m, const RuleMatchHelper& h) const {
  const IP* ip = TestedIP(m, h, src_, noResolve_);
  if (!ip) return {false, {}};
  std::string number, org;
  if (auto reader = mmdb::ASNInstance()) std::tie(number, org) = (*reader)->LookupASN(*ip);
  (src_ ? m->SrcIPASN : m->DstIPASN) = number + " " + org;
  // The metadata was filled in before this test, so a miss leaves the finding there too.
  if (number != asn_) return {false, {}};
  return {true, target_};
}

Task<Result<RulePtr>> NewIPASN(std::string payload, std::string target, bool src, bool noResolve) {
  auto init = geodata::InitASN();
  if (auto e = co_await std::move(init)) {
    log::Errorln("can't initial ASN: %s", e);
    co_return Fail(e);
  }
  RulePtr r = std::make_shared<ASN>(std::move(payload), std::move(target), src, noResolve);
  co_return r;
}

}  // namespace korvel::rules::common
