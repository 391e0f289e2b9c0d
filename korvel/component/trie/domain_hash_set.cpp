#include "korvel/component/trie/domain_hash_set.h"

#include <algorithm>
#include <cstring>

#include "korvel/component/trie/domain_text.h"

namespace korvel::trie {
namespace {

constexpr size_t kInline = 256;
constexpr size_t kMaxLen = 255;
constexpr uint64_t kOffsetMask = (uint64_t{1} << 30) - 1;
constexpr uint64_t kLenShift = 30;
constexpr uint64_t kTagShift = 40;
constexpr uint64_t kKeyMask = ~((uint64_t{1} << kTagShift) - 1) | (uint64_t{0xFF} << kLenShift);
constexpr uint64_t kMul = 0x9E3779B97F4A7C15;

// The hash of a name is the sum of its bytes times powers of kMul, the last byte times 1: a look-up extends it
// one byte to the left at a time and has the hash of every suffix on the way. The multiplications by the powers
// do not wait on the bytes, so the loop is not one long chain of dependent multiplies.
uint64_t hashOf(std::string_view s) {
  uint64_t h = 0, p = 1;
  for (size_t i = s.size(); i-- > 0;) {
    h += static_cast<uint8_t>(s[i]) * p;
    p *= kMul;
  }
  return h;
}

// Spreads the sum: the slot comes from the high bits, the tag from the low ones.
[[gnu::always_inline]] inline uint64_t mix(uint64_t h, size_t len) {
  uint64_t x = h ^ (static_cast<uint64_t>(len) * 0xC2B2AE3D27D4EB4F);
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCD;
  x ^= x >> 33;
  return x;
}

[[gnu::always_inline]] inline size_t slotOf(uint64_t x, size_t n) {
  return static_cast<size_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

uint64_t keyOf(uint64_t x, size_t len) { return (x << kTagShift) | (static_cast<uint64_t>(len) << kLenShift); }

// A name the table holds: plain bytes, no wildcard character left in it, not too long.
bool plain(std::string_view base) {
  return !base.empty() && base.size() <= kMaxLen && base.find_first_of("*+") == std::string_view::npos;
}

}  // namespace

std::shared_ptr<DomainHashSet> DomainHashSet::Build(std::vector<std::string> names) {
  auto set = std::shared_ptr<DomainHashSet>(new DomainHashSet());
  auto split = [](std::string_view n, uint64_t& flag) {
    flag = kExact;
    if (n.starts_with("+.")) {
      flag = kBelow;
      n.remove_prefix(2);
    }
    return n;
  };
  size_t candidates = 0, bytes = 0;
  for (const auto& n : names) {
    uint64_t flag;
    auto base = split(n, flag);
    if (!plain(base)) continue;
    ++candidates;
    bytes += base.size();
  }
  // At most half full, so that a miss (the common answer) ends after a slot or two.
  set->slots_.assign(std::max<size_t>(8, 2 * candidates), 0);
  set->pool_.reserve(bytes);
  std::vector<std::string> others;
  for (auto& n : names) {
    uint64_t flag;
    auto base = split(n, flag);
    if (!plain(base)) {
      others.push_back(std::move(n));
      continue;
    }
    const uint64_t h = hashOf(base);
    uint64_t* slot = set->findSlot(h, base.data(), base.size());
    if (*slot) {
      *slot |= flag;
    } else if (set->pool_.size() + base.size() > kOffsetMask) {
      others.push_back(std::move(n));
    } else {
      *slot = set->pool_.size() | keyOf(mix(h, base.size()), base.size()) | flag;
      set->pool_.append(base);
      set->minLen_ = std::min(set->minLen_, base.size());
      set->maxLen_ = std::max(set->maxLen_, base.size());
      ++set->count_;
    }
    std::string().swap(n);
  }
  // A name and the names below it ("x" and "+.x") share a slot: the table may be far less than half full.
  if (size_t want = std::max<size_t>(8, 2 * set->count_); want < set->slots_.size()) {
    std::vector<uint64_t> old(want, 0);
    old.swap(set->slots_);
    for (uint64_t s : old) {
      if (!s) continue;
      const size_t len = (s >> kLenShift) & 0xFF;
      const uint64_t h = hashOf(std::string_view(set->pool_).substr(s & kOffsetMask, len));
      size_t i = slotOf(mix(h, len), want);
      while (set->slots_[i]) i = i + 1 == want ? 0 : i + 1;
      set->slots_[i] = s;
    }
  }
  set->pool_.shrink_to_fit();
  set->otherCount_ = others.size();
  set->other_ = DomainSet::Build(std::move(others));
  if (set->count_ == 0 && !set->other_) return nullptr;
  return set;
}

uint64_t* DomainHashSet::findSlot(uint64_t h, const char* s, size_t len) {
  const uint64_t x = mix(h, len), key = keyOf(x, len);
  const size_t n = slots_.size();
  for (size_t i = slotOf(x, n);; i = i + 1 == n ? 0 : i + 1) {
    uint64_t& slot = slots_[i];
    if (!slot) return &slot;
    if ((slot & kKeyMask) == key && std::memcmp(pool_.data() + (slot & kOffsetMask), s, len) == 0) return &slot;
  }
}

[[gnu::always_inline]] inline bool DomainHashSet::probe(uint64_t h, const char* s, size_t len, uint64_t flag) const {
  // Most suffixes of a name ("com", "example.com") are shorter than anything stored: no hash, no slot read.
  if (len < minLen_ || len > maxLen_) return false;
  const uint64_t x = mix(h, len), key = keyOf(x, len);
  const uint64_t* const slots = slots_.data();
  const size_t n = slots_.size();
  for (size_t i = slotOf(x, n);; i = i + 1 == n ? 0 : i + 1) {
    const uint64_t slot = slots[i];
    if (!slot) return false;
    if ((slot & kKeyMask) == key && (slot & flag) &&
        std::memcmp(pool_.data() + (slot & kOffsetMask), s, len) == 0)
      return true;
  }
}

// From the right end: each byte is lower-cased into low and added to the hash; at a "." with something before
// it the suffix after it is looked up as a name below a stored one, and at the end the whole name as stored.
template <bool AsciiOnly>
int DomainHashSet::scan(const char* src, size_t n, char* low) const {
  uint64_t h = 0, p = 1;
  for (size_t i = n; i-- > 0;) {
    auto c = static_cast<uint8_t>(src[i]);
    if (AsciiOnly && c >= 0x80) return -1;
    if (static_cast<unsigned>(c - 'A') < 26) c |= 0x20;
    low[i] = static_cast<char>(c);
    if (c == '.' && i > 0 && i + 1 < n && probe(h, low + i + 1, n - i - 1, kBelow)) return 1;
    h += c * p;
    p *= kMul;
  }
  return n > 0 && probe(h, low, n, kExact) ? 1 : 0;
}

bool DomainHashSet::Has(std::string_view name) const {
  char buf[kInline];
  int r = -1;
  if (name.size() <= kInline) r = scan<true>(name.data(), name.size(), buf);
  if (r < 0) {
    // Unicode lower-casing may change the length; the ASCII pass over its result changes nothing more.
    LowerName lowName(name);
    std::string_view v = lowName.view();
    if (v.size() <= kInline) {
      r = scan<false>(v.data(), v.size(), buf);
    } else {
      std::string big(v.size(), '\0');
      r = scan<false>(v.data(), v.size(), big.data());
    }
  }
  if (r > 0) return true;
  return other_ && other_->Has(name);
}

size_t DomainHashSet::MemoryBytes() const {
  return sizeof(*this) + 8 * slots_.capacity() + pool_.capacity() + (other_ ? other_->MemoryBytes() : 0);
}

}  // namespace korvel::trie
