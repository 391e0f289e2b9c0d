/*
 * Turns GeoSite and GeoIP list data into matchers. FindSiteList and FindIPList parse a whole list
 * file and take out one entry; the New functions build a matcher from such a list, whichever
 * loader supplied it. Domain lists can become either a hash set with separate keyword and regex
 * matchers, or one MPH group, while IP lists become a merged range set. The negating matchers wrap
 * a finished matcher and invert its answer. The groups are filled and finalized before a matcher
 * takes them over, and matching goes through const methods.
 */
#include "korvel/component/geodata/router/router.h"

#include <algorithm>
#include <cstdint>

#include "korvel/common/base/format.h"
#include "korvel/component/cidr/ipcidr_set.h"
#include "korvel/component/geodata/strmatcher/matchers.h"
#include "korvel/component/geodata/strmatcher/mph_matcher_group.h"
#include "korvel/component/trie/domain_hash_set.h"
#include "korvel/component/trie/domain_trie.h"

namespace korvel::router {
namespace {

using DomainType = vexlo::component::geodata::router::Domain_Type;

// Translates the list file's domain type to the matcher's: Plain becomes Keyword and RootDomain
// becomes Domain. For an unknown type it returns false and leaves out untouched, so the caller
// decides whether to fail.
bool mapType(int t, strmatcher::Type& out) {
  switch (t) {
    case Domain::Plain:
      out = strmatcher::Type::Keyword;
      return true;
    case Domain::Regex:
      out = strmatcher::Type::Regex;
      return true;
    case Domain::RootDomain:
      out = strmatcher::Type::Domain;
      return true;
    case Domain::Full:
      out = strmatcher::Type::Full;
      return true;
    default:
      return false;
  }
}

// Full and root domains are answered by the hash set; keywords and regexes are tried one after
// another only when the set misses.
class succinctDomainMatcher final : public DomainMatcher {
 public:
  succinctDomainMatcher(std::shared_ptr<trie::DomainHashSet> set, std::vector<std::unique_ptr<strmatcher::Matcher>> others,
                        size_t count)
      : set_(std::move(set)), others_(std::move(others)), count_(count) {
    // The set is exposed only when it decides alone. With keywords or regexes present, a caller
    // that asked the set directly would miss their matches. The raw pointer stays valid because
    // set_ keeps the set alive.
    if (others_.empty()) hashSet_ = set_.get();
  }

  bool ApplyDomain(std::string_view domain) const override {
    if (set_ && set_->Has(domain)) return true;
    for (const auto& m : others_)
      if (m->Match(domain)) return true;
    return false;
  }
  size_t Count() const override { return count_; }

 private:
  std::shared_ptr<trie::DomainHashSet> set_;
  std::vector<std::unique_ptr<strmatcher::Matcher>> others_;
  size_t count_;
};

class v2rayDomainMatcher final : public DomainMatcher {
 public:
  v2rayDomainMatcher(strmatcher::MphMatcherGroup g, size_t count) : g_(std::move(g)), count_(count) {}

  bool ApplyDomain(std::string_view domain) const override {
    // Each call lowers a copy of the domain, ASCII letters only; other bytes pass through as they
    // are.
    std::string low(domain);
    std::transform(low.begin(), low.end(), low.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
    return !g_.Match(low).empty();
  }
  size_t Count() const override { return count_; }

 private:
  strmatcher::MphMatcherGroup g_;
  size_t count_;
};

class geoIPMatcher final : public IPMatcher {
 public:
  geoIPMatcher(cidr::IpCidrSet set, size_t count) : set_(std::move(set)), count_(count) {}
  bool Match(const IP& ip) const override { return set_.IsContain(ip); }
  size_t Count() const override { return count_; }

 private:
  cidr::IpCidrSet set_;
  size_t count_;
};

// Inverts another domain matcher, which must not be null because the constructor already
// dereferences it. Count() remains that of the wrapped list.
class notDomainMatcher final : public DomainMatcher {
 public:
  explicit notDomainMatcher(DomainMatcherPtr inner) : inner_(std::move(inner)) {
    // Reads go through inner_, as the parameter has been moved from. The set is shared with the
    // inner matcher and only the flag flips, so negating twice restores the original flag; holding
    // inner_ keeps the set alive.
    hashSet_ = inner_->HashSet();
    hashSetNegated_ = !inner_->HashSetNegated();
  }
  bool ApplyDomain(std::string_view domain) const override { return !inner_->ApplyDomain(domain); }
  size_t Count() const override { return inner_->Count(); }

 private:
  DomainMatcherPtr inner_;
};

// Inverts another IP matcher; a null one is not caught here and would fail at the first Match or
// Count.
class notIPMatcher final : public IPMatcher {
 public:
  explicit notIPMatcher(IPMatcherPtr inner) : inner_(std::move(inner)) {}
  bool Match(const IP& ip) const override { return !inner_->Match(ip); }
  size_t Count() const override { return inner_->Count(); }

 private:
  IPMatcherPtr inner_;
};

// Folds ASCII letters only, so "CN" equals "cn"; comparing sizes first keeps the index within both
// strings.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (l(a[i]) != l(b[i])) return false;
  return true;
}

constexpr std::string_view kParseError = "proto: cannot parse invalid wire-format data";

}  // namespace

// Parses the whole content and returns the domains of the first entry with the code; a later entry
// with the same code is not reached.
Result<DomainList> FindSiteList(std::string_view content, std::string_view code) {
  GeoSiteList sites;
  if (content.size() > INT32_MAX || !sites.ParseFromArray(content.data(), static_cast<int>(content.size())))
    return Fail(std::string(kParseError));
  for (auto& e : *sites.mutable_entry()) {
    if (!equalFold(e.country_code(), code)) continue;
    auto* d = e.mutable_domain();
    // The parsed message is local and about to be destroyed, so its domains are moved out instead
    // of copied.
    return DomainList(std::make_move_iterator(d->begin()), std::make_move_iterator(d->end()));
  }
  return Fail(Sprintf("list %s not found", code));
}

// Works as FindSiteList does, for country ranges; a missing code gives, for example, "country xx
// not found".
Result<CIDRList> FindIPList(std::string_view content, std::string_view code) {
  GeoIPList ips;
  if (content.size() > INT32_MAX || !ips.ParseFromArray(content.data(), static_cast<int>(content.size())))
    return Fail(std::string(kParseError));
  for (auto& e : *ips.mutable_entry()) {
    if (!equalFold(e.country_code(), code)) continue;
    auto* c = e.mutable_cidr();
    return CIDRList(std::make_move_iterator(c->begin()), std::make_move_iterator(c->end()));
  }
  return Fail(Sprintf("country %s not found", code));
}

// Names the type as the list format does, with RootDomain shown as "Domain"; an unknown type gives
// its number, so 9 becomes "9".
std::string TypeName(int type) {
  switch (type) {
    case Domain::Plain:
      return "Plain";
    case Domain::Regex:
      return "Regex";
    case Domain::RootDomain:
      return "Domain";
    case Domain::Full:
      return "Full";
    default:
      return std::to_string(type);
  }
}

// Sorts the entries into names for the set and separate matchers for keywords and regexes. One
// invalid pattern fails the whole list, while an entry of unknown type is skipped, unlike in
// NewMphMatcherGroup.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(const DomainList& domains) {
  // The patterns' names go straight to the set: a trie built in between would only be walked back into them.
  std::vector<std::string> names;
  names.reserve(2 * domains.size());
  std::vector<std::unique_ptr<strmatcher::Matcher>> others;
  for (const auto& d : domains) {
    switch (static_cast<int>(d.type())) {
      case Domain::Plain:
      case Domain::Regex: {
        strmatcher::Type mt{};
        // The result needs no check, since both types that reach this case are mapped.
        mapType(d.type(), mt);
        auto m = strmatcher::New(mt, d.value());
        if (!m) return Fail(m.error());
        others.push_back(std::move(*m));
        break;
      }
      case Domain::RootDomain:
        // The "+." prefix sets a root domain apart from a full one: "example.com" is added as
        // "+.example.com" here, but unchanged in the Full case.
        if (!trie::AppendPatternNames("+." + d.value(), names)) return Fail(trie::ErrInvalidDomain());
        break;
      case Domain::Full:
        if (!trie::AppendPatternNames(d.value(), names)) return Fail(trie::ErrInvalidDomain());
        break;
      default:
        break;
    }
  }
  // The count is the number of list entries, including skipped ones, and not the number of names
  // in the set.
  return DomainMatcherPtr(std::make_shared<succinctDomainMatcher>(trie::DomainHashSet::Build(std::move(names)),
                                                                  std::move(others), domains.size()));
}

// Puts all the patterns into one group. An unknown type is an error here: type 9 gives
// "unsupported domain type 9".
Result<DomainMatcherPtr> NewMphMatcherGroup(const DomainList& domains) {
  strmatcher::MphMatcherGroup g;
  for (const auto& d : domains) {
    strmatcher::Type mt{};
    if (!mapType(d.type(), mt)) return Fail(Sprintf("unsupported domain type %v", static_cast<int>(d.type())));
    if (auto r = g.AddPattern(d.value(), mt); !r) return Fail(r.error());
  }
  // Build comes after the last AddPattern and before the group is handed over, because the matcher
  // only calls Match on it.
  g.Build();
  return DomainMatcherPtr(std::make_shared<v2rayDomainMatcher>(std::move(g), domains.size()));
}

// Builds the range set from raw address bytes and prefix lengths; the first invalid range fails
// the whole list, so no partly filled matcher is returned.
Result<IPMatcherPtr> NewGeoIPMatcher(const CIDRList& cidrs) {
  cidr::IpCidrSet set;
  for (const auto& c : cidrs) {
    const std::string& raw = c.ip();
    // An address is 4 bytes for IPv4 or 16 for IPv6; the check comes before FromBytes so that no
    // other size reaches it.
    if (raw.size() != 4 && raw.size() != 16) return Fail("error when loading GeoIP: invalid IP: " + raw);
    IP ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
    // A length past the family's bits (or past int) is an invalid prefix, refused by the set.
    int bits = c.prefix() > 255 ? 255 : static_cast<int>(c.prefix());
    if (auto e = set.AddIpCidr(Prefix(ip, bits))) return Fail(Errorf("error when loading GeoIP: %w", e));
  }
  // Merge runs once, after all ranges are added and before the set moves into the matcher, which
  // only queries it.
  if (auto e = set.Merge()) return Fail(e);
  return IPMatcherPtr(std::make_shared<geoIPMatcher>(std::move(set), cidrs.size()));
}

DomainMatcherPtr NewNotDomainMatcher(DomainMatcherPtr inner) {
  return std::make_shared<notDomainMatcher>(std::move(inner));
}
IPMatcherPtr NewNotIPMatcher(IPMatcherPtr inner) { return std::make_shared<notIPMatcher>(std::move(inner)); }

}  // namespace korvel::router
