// Sets of unsigned values written as short texts of ranges ("80,443", "1000-2000/3000", "*"): port lists,
// HTTP status lists, DSCP values. One implementation for 8-, 16-, 32- and 64-bit elements.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::utils {

// One inclusive range.
template <std::unsigned_integral T>
class Range {
 public:
  constexpr Range() = default;
  constexpr Range(T start, T end) : start_(start), end_(end) {}

  T Start() const { return start_; }
  T End() const { return end_; }
  bool Contains(T v) const { return start_ <= v && v <= end_; }
  bool LeftContains(T v) const { return start_ <= v && v < end_; }
  bool RightContains(T v) const { return start_ < v && v <= end_; }
  // "80" for a single value, "80-443" otherwise.
  std::string String() const {
    auto s = std::to_string(start_);
    return start_ == end_ ? s : s + "-" + std::to_string(end_);
  }

  friend bool operator==(const Range&, const Range&) = default;

 private:
  T start_ = 0;
  T end_ = 0;
};

// An ordered list of ranges; the empty list means "no restriction".
template <std::unsigned_integral T>
class IntRanges : public std::vector<utils::Range<T>> {
 public:
  using std::vector<utils::Range<T>>::vector;

  // True for an empty list, or when some range holds v.
  bool Check(T v) const {
    if (this->empty()) return true;
    return std::any_of(this->begin(), this->end(), [v](const auto& r) { return r.Contains(v); });
  }

  // Calls fn with every value of every range, in list order and ascending; stops at the first false.
  template <class Fn>
  void Range(Fn&& fn) const {
    for (const auto& r : *this) {
      if (r.Start() > r.End()) continue;
      for (T v = r.Start();; ++v) {
        if (!fn(v)) return;
        if (v == r.End()) break;
      }
    }
  }

  // The ranges sorted by start, with touching and overlapping ones joined.
  IntRanges Merge() const {
    IntRanges sorted = *this;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Start() < b.Start(); });
    IntRanges out;
    for (const auto& r : sorted) {
      if (out.empty()) {
        out.push_back(r);
        continue;
      }
      auto& cur = out.back();
      if (cur.End() < std::numeric_limits<T>::max() && cur.End() + 1 < r.Start()) {
        out.push_back(r);
      } else {
        cur = utils::Range<T>(cur.Start(), std::max(cur.End(), r.End()));
      }
    }
    return out;
  }

  // "*" for the empty list, else the ranges joined by "/".
  std::string String() const {
    if (this->empty()) return "*";
    std::string out;
    for (size_t i = 0; i < this->size(); ++i) {
      if (i) out += '/';
      out += (*this)[i].String();
    }
    return out;
  }
};

// The base error of range texts with too many entries.
const Error& ErrIntRanges();

namespace detail {
using RawRanges = std::vector<std::pair<uint64_t, uint64_t>>;
Result<RawRanges> parseRanges(std::string_view text, uint64_t max);
Result<RawRanges> parseRangeList(const std::vector<std::string>& list, uint64_t max);
Result<std::pair<uint64_t, uint64_t>> parseRange(std::string_view entry, uint64_t max);

template <std::unsigned_integral T>
IntRanges<T> narrow(const RawRanges& raw) {
  IntRanges<T> out;
  out.reserve(raw.size());
  for (const auto& [s, e] : raw) out.emplace_back(static_cast<T>(s), static_cast<T>(e));
  return out;
}
}  // namespace detail

// Parses "80", "80-443", "[1000 - 2000]", entries separated by "," or "/", at most 28 entries; "" and "*" give
// the empty list. A value that does not fit T is an error naming its entry.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRanges(std::string_view text) {
  auto raw = detail::parseRanges(text, std::numeric_limits<T>::max());
  if (!raw) return Fail(raw.error());
  return detail::narrow<T>(*raw);
}

// One entry per list element; blank elements are skipped.
template <std::unsigned_integral T>
Result<IntRanges<T>> NewUnsignedRangesFromList(const std::vector<std::string>& list) {
  auto raw = detail::parseRangeList(list, std::numeric_limits<T>::max());
  if (!raw) return Fail(raw.error());
  return detail::narrow<T>(*raw);
}

// One entry; an empty text gives 0-0.
template <std::unsigned_integral T>
Result<utils::Range<T>> NewUnsignedRange(std::string_view text) {
  auto raw = detail::parseRange(text, std::numeric_limits<T>::max());
  if (!raw) return Fail(raw.error());
  return utils::Range<T>(static_cast<T>(raw->first), static_cast<T>(raw->second));
}

}  // namespace korvel::utils
