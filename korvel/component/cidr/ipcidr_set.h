// IpCidrSet: a set of IP addresses built from CIDR prefixes. Prefixes are collected, merged once into sorted
// disjoint ranges, and then looked up by binary search. IPv4 and IPv6 are separate families: an IPv4-mapped IPv6
// address is IPv6 and is never held by an IPv4 range. Filled and merged by one task, then only read.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/common/base/addr.h"
#include "korvel/common/base/error.h"

namespace korvel::cidr {

using ByteSink = std::function<Error(std::span<const uint8_t>)>;

class IpCidrSet {
 public:
  Error AddIpCidrForString(std::string_view text);
  // Adds the prefix's range, network address to last address; an invalid prefix fails.
  Error AddIpCidr(const Prefix& prefix);
  // Sorts the ranges and joins overlapping and adjacent ones. Lookups are defined only after it.
  Error Merge();

  bool IsContain(const IP& ip) const;
  bool IsContainForString(std::string_view text) const;
  bool MatchIp(const IP& ip) const { return !IsEmpty() && IsContain(ip); }
  bool IsEmpty() const { return v4_.empty() && v6_.empty(); }
  // The ranges (IPv4 first) as the fewest prefixes covering each exactly, ascending, until visit returns false.
  void Foreach(const std::function<bool(const Prefix&)>& visit) const;
  size_t RangeCount() const { return v4_.size() + v6_.size(); }
  size_t MemoryBytes() const { return sizeof(*this) + v4_.capacity() * sizeof(R4) + v6_.capacity() * sizeof(R6); }

  Error WriteBin(const ByteSink& sink) const;

 private:
  friend Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t>& in);

  struct U128 {
    uint64_t hi = 0, lo = 0;
    friend auto operator<=>(const U128&, const U128&) = default;
  };
  struct R4 {
    uint32_t first, last;
  };
  struct R6 {
    U128 first, last;
  };

  std::vector<R4> v4_;
  std::vector<R6> v6_;
};

// Reads the binary form from the front of in and advances in past it. Fails with "version is invalid", with
// "length is invalid" for a count below 1 or a range whose ends differ in family, and with ErrEOF or
// ErrUnexpectedEOF when the payload is shorter than its count says (checked before anything is allocated).
Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t>& in);

}  // namespace korvel::cidr
