// The list records of the GeoSite and GeoIP files and the matchers built from one loaded list: domain records
// into a domain matcher, CIDR records into an IP matcher, and the negating wrappers. Built matchers are
// immutable and may be used from any number of tasks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"
#include "korvel/component/geodata/router/geodata.pb.h"

namespace korvel::trie {
class DomainHashSet;
}

namespace korvel::router {

using Domain = vexlo::component::geodata::router::Domain;
using CIDR = vexlo::component::geodata::router::CIDR;
using GeoSite = vexlo::component::geodata::router::GeoSite;
using GeoSiteList = vexlo::component::geodata::router::GeoSiteList;
using GeoIP = vexlo::component::geodata::router::GeoIP;
using GeoIPList = vexlo::component::geodata::router::GeoIPList;

using DomainList = std::vector<Domain>;
using CIDRList = std::vector<CIDR>;

// The records of the first entry whose code equals code ignoring case, from a whole list file's bytes;
// "list %s not found" / "country %s not found" when there is none.
Result<DomainList> FindSiteList(std::string_view content, std::string_view code);
Result<CIDRList> FindIPList(std::string_view content, std::string_view code);

// "Plain", "Regex", "Domain", "Full"; any other value as its number.
std::string TypeName(int type);

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool ApplyDomain(std::string_view domain) const = 0;
  // The number of records the matcher was built from.
  virtual size_t Count() const = 0;

  // When the matcher answers with one hashed set alone, that set (ApplyDomain is then HashSet()->Has, negated
  // when HashSetNegated()), so that a caller on a hot path may ask it without the virtual calls; else null.
  const trie::DomainHashSet* HashSet() const { return hashSet_; }
  bool HashSetNegated() const { return hashSetNegated_; }

 protected:
  const trie::DomainHashSet* hashSet_ = nullptr;
  bool hashSetNegated_ = false;
};
using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const IP& ip) const = 0;
  virtual size_t Count() const = 0;
};
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Domain and full records in one hashed name set, keyword and regular-expression records tried one by one (they
// compare the name as given, so case-sensitively). Records of an unknown type are skipped.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains);
// The hash-table matcher group; the name is lower-cased first. An unknown type fails the whole list.
Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains);
Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs);

DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner);
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner);

}  // namespace korvel::router
