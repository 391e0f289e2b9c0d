/*
 * Keeps a set of addresses as closed ranges, first to last, in one vector for each family. Adding
 * only appends; Merge then sorts and joins, and IsContain's binary search relies on that order, so
 * prefixes added later need another Merge before the next lookup. Foreach turns the ranges back
 * into prefixes, while WriteBin and ReadIpCidrSet carry them as 32-byte records in which the
 * IPv4-mapped form marks an IPv4 range. IPv6 addresses are held as two 64-bit halves, so each step
 * to a following address carries from the low half by hand.
 */
#include "korvel/component/cidr/ipcidr_set.h"

#include <algorithm>
#include <bit>

#include "korvel/common/base/format.h"

namespace korvel::cidr {
namespace {

const Error& errVersion() {
  static const Error& e = *new Error("version is invalid");
  return e;
}
const Error& errLength() {
  static const Error& e = *new Error("length is invalid");
  return e;
}

// Big-endian, the order of address bytes, so comparing the numbers compares the addresses.
uint64_t load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
void store64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return Errorf("invalid CIDR prefix %q", text);
  return AddIpCidr(*p);
}

Error IpCidrSet::AddIpCidr(const Prefix& prefix) {
  if (!prefix.IsValid()) return Errorf("not valid ipcidr range: %s", prefix.String());
  const int bits = prefix.Bits();
  if (prefix.Addr().Is4()) {
    auto b = prefix.Addr().As4();
    uint32_t a = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    uint32_t host = bits == 0 ? ~uint32_t{0} : (bits == 32 ? 0 : (~uint32_t{0} >> bits));
    v4_.push_back({a & ~host, a | host});
    return {};
  }
  auto b = prefix.Addr().As16();
  U128 a{load64(b.data()), load64(b.data() + 8)};
  U128 host;
  // A prefix shorter than 64 leaves host bits in both halves: /48 gives 0xFFFF in hi and all ones
  // in lo. From /64 on, hi stays 0 and only lo has host bits; /128 avoids an undefined shift by
  // 64.
  if (bits < 64) {
    host.hi = bits == 0 ? ~uint64_t{0} : ~uint64_t{0} >> bits;
    host.lo = ~uint64_t{0};
  } else {
    host.lo = bits == 128 ? 0 : (bits == 64 ? ~uint64_t{0} : ~uint64_t{0} >> (bits - 64));
  }
  v6_.push_back({{a.hi & ~host.hi, a.lo & ~host.lo}, {a.hi | host.hi, a.lo | host.lo}});
  return {};
}

namespace {

// Compacts in place: v[0, out) holds the finished ranges, and out never passes i, so no unread
// range is overwritten. Ranges 1-5, 3-9 and 10-12 become 1-12: 3 lies within the first, then 10
// follows 9 directly.
template <class R, class Next>
void mergeRanges(std::vector<R>& v, Next next) {
  std::sort(v.begin(), v.end(), [](const R& a, const R& b) { return a.first < b.first; });
  size_t out = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (out > 0) {
      R& prev = v[out - 1];
      // Overlapping, or starting right after the previous end (an end at the family's top has no successor).
      bool top = false;
      auto succ = next(prev.last, top);
      if (v[i].first <= prev.last || (!top && v[i].first == succ)) {
        // The later range may lie wholly inside the earlier one, so its end must not shorten it.
        prev.last = std::max(prev.last, v[i].last);
        continue;
      }
    }
    v[out++] = v[i];
  }
  v.resize(out);
  v.shrink_to_fit();
}

}  // namespace

Error IpCidrSet::Merge() {
  mergeRanges(v4_, [](uint32_t a, bool& top) {
    top = a == ~uint32_t{0};
    return a + 1;
  });
  mergeRanges(v6_, [](U128 a, bool& top) {
    top = a.hi == ~uint64_t{0} && a.lo == ~uint64_t{0};
    return a.lo == ~uint64_t{0} ? U128{a.hi + 1, 0} : U128{a.hi, a.lo + 1};
  });
  return {};
}

bool IpCidrSet::IsContain(const IP& ip) const {
  if (ip.Is4()) {
    auto b = ip.As4();
    uint32_t a = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // Finds the first range starting after a. As the ranges are sorted and disjoint, only the one
    // before it can hold a: with 10-20 and 30-40, 25 is checked against 10-20 and misses.
    auto it = std::upper_bound(v4_.begin(), v4_.end(), a, [](uint32_t x, const R4& r) { return x < r.first; });
    return it != v4_.begin() && a <= std::prev(it)->last;
  }
  if (ip.Is6()) {
    auto b = ip.As16();  // the zone plays no part
    U128 a{load64(b.data()), load64(b.data() + 8)};
    auto it = std::upper_bound(v6_.begin(), v6_.end(), a, [](const U128& x, const R6& r) { return x < r.first; });
    return it != v6_.begin() && a <= std::prev(it)->last;
  }
  return false;
}

bool IpCidrSet::IsContainForString(std::string_view text) const {
  auto ip = IP::Parse(text);
  return ip && IsContain(*ip);
}

namespace {

// The value must not be zero, which would give -1.
int log2Floor(uint64_t hi, uint64_t lo) { return hi ? 127 - std::countl_zero(hi) : 63 - std::countl_zero(lo); }

}  // namespace

// Each range is split into the fewest aligned blocks: at every step the largest block that starts at the range's
// next address (limited by that address's alignment) and does not run past the range's end.
void IpCidrSet::Foreach(const std::function<bool(const Prefix&)>& visit) const {
  for (const auto& r : v4_) {
    uint64_t first = r.first;  // 64-bit so that the step past 255.255.255.255 does not wrap
    const uint64_t last = r.last;
    while (first <= last) {
      int k = first == 0 ? 32 : std::countr_zero(first);
      k = std::min(k, 63 - std::countl_zero(last - first + 1));
      auto a = static_cast<uint32_t>(first);
      IP ip = IP::V4(static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                     static_cast<uint8_t>(a));
      if (!visit(Prefix(ip, 32 - k))) return;
      first += uint64_t{1} << k;
    }
  }
  for (const auto& r : v6_) {
    if (r.last < r.first) continue;  // only a read file can hold one; it covers nothing
    U128 first = r.first;
    for (;;) {
      // n = last - first + 1 addresses remain; it is 0 (wrapped) only for the whole space.
      U128 n{r.last.hi - first.hi - (r.last.lo < first.lo ? 1 : 0), r.last.lo - first.lo};
      n = n.lo == ~uint64_t{0} ? U128{n.hi + 1, 0} : U128{n.hi, n.lo + 1};
      int k = first.lo ? std::countr_zero(first.lo) : first.hi ? 64 + std::countr_zero(first.hi) : 128;
      // For the whole space n has wrapped to 0, and k keeps the 128 that the alignment of address
      // 0 gave.
      if (n.hi || n.lo) k = std::min(k, log2Floor(n.hi, n.lo));
      std::array<uint8_t, 16> b;
      store64(b.data(), first.hi);
      store64(b.data() + 8, first.lo);
      if (!visit(Prefix(IP::V6(b), 128 - k))) return;
      // Has to come before the mask below, where k - 64 would be an undefined shift by 64.
      if (k == 128) break;
      // The block's last address; first is aligned to 2^k, so setting the low k bits is the addition.
      U128 end = first;
      if (k < 64) {
        end.lo |= (uint64_t{1} << k) - 1;
      } else {
        end.lo = ~uint64_t{0};
        if (k > 64) end.hi |= (uint64_t{1} << (k - 64)) - 1;
      }
      // Compared before stepping on, so a range ending at the highest address stops instead of
      // wrapping to 0.
      if (end == r.last) break;
      first = end.lo == ~uint64_t{0} ? U128{end.hi + 1, 0} : U128{end.hi, end.lo + 1};
    }
  }
}

// Layout: a version byte of 1, the count of both families' ranges as 8 big-endian bytes, then each
// range as two 16-byte addresses. The first error from sink ends the writing, and what it took
// before stays written.
Error IpCidrSet::WriteBin(const ByteSink& sink) const {
  uint8_t head[9] = {1};
  store64(head + 1, RangeCount());
  if (auto e = sink(head)) return e;
  uint8_t rec[32];
  for (const auto& r : v4_) {
    std::fill(std::begin(rec), std::end(rec), 0);
    for (int i = 0; i < 2; ++i) {
      uint32_t a = i ? r.last : r.first;
      uint8_t* p = rec + 16 * i;
      p[10] = p[11] = 0xFF;
      p[12] = static_cast<uint8_t>(a >> 24);
      p[13] = static_cast<uint8_t>(a >> 16);
      p[14] = static_cast<uint8_t>(a >> 8);
      p[15] = static_cast<uint8_t>(a);
    }
    if (auto e = sink(rec)) return e;
  }
  for (const auto& r : v6_) {
    store64(rec, r.first.hi);
    store64(rec + 8, r.first.lo);
    store64(rec + 16, r.last.hi);
    store64(rec + 24, r.last.lo);
    if (auto e = sink(rec)) return e;
  }
  return {};
}

Result<IpCidrSet> ReadIpCidrSet(std::span<const uint8_t>& in) {
  auto eof = [&]() { return Fail(in.empty() ? ErrEOF() : ErrUnexpectedEOF()); };
  if (in.empty()) return eof();
  if (in[0] != 1) return Fail(errVersion());
  in = in.subspan(1);
  if (in.size() < 8) return eof();
  auto n = static_cast<int64_t>(load64(in.data()));
  in = in.subspan(8);
  if (n < 1) return Fail(errLength());
  // Dividing the size avoids the overflow that n * 32 could have. With n = 3 and 70 bytes left, 70
  // / 32 = 2, so the read fails before the loop.
  if (static_cast<uint64_t>(n) > in.size() / 32) return eof();

  IpCidrSet set;
  auto mapped = [](const uint8_t* p) {
    return std::all_of(p, p + 10, [](uint8_t b) { return b == 0; }) && p[10] == 0xFF && p[11] == 0xFF;
  };
  // Ranges keep the payload's order, so lookups on the result count on a set that was merged
  // before it was written.
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = in.data() + 32 * i;
    bool m1 = mapped(p), m2 = mapped(p + 16);
    if (m1 != m2) return Fail(errLength());
    if (m1) {
      auto v4 = [](const uint8_t* q) {
        return (uint32_t{q[12]} << 24) | (uint32_t{q[13]} << 16) | (uint32_t{q[14]} << 8) | q[15];
      };
      set.v4_.push_back({v4(p), v4(p + 16)});
    } else {
      set.v6_.push_back({{load64(p), load64(p + 8)}, {load64(p + 16), load64(p + 24)}});
    }
  }
  in = in.subspan(static_cast<size_t>(n) * 32);
  return set;
}

}  // namespace korvel::cidr
