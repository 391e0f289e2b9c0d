#include "korvel/component/trie/domain_hash_set.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "korvel/component/trie/domain_text.h"

namespace korvel::trie {
namespace {

constexpr size_t kInline = 256;
constexpr size_t kMaxLen = 255;
constexpr size_t kPad = 8;
constexpr uint64_t kOffsetMask = (uint64_t{1} << 30) - 1;
constexpr uint64_t kLenShift = 30;
constexpr uint64_t kTagShift = 40;
constexpr uint64_t kKeyMask = ~((uint64_t{1} << kTagShift) - 1) | (uint64_t{0xFF} << kLenShift);
constexpr uint64_t kMul = 0x9E3779B97F4A7C15;
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7F;
constexpr uint64_t kHigh = 0x8080808080808080;
constexpr uint64_t kDots = 0x2E2E2E2E2E2E2E2E;

// Words are read with the first byte lowest: the shifts below keep the bytes at the end of a name.
static_assert(std::endian::native == std::endian::little);

constexpr uint64_t eachByte(uint8_t b) { return 0x0101010101010101 * b; }

[[gnu::always_inline]] inline uint64_t load64(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
[[gnu::always_inline]] inline void store64(char* p, uint64_t w) { std::memcpy(p, &w, 8); }

// Eight ASCII bytes lower-cased at once: the high bit of a byte's sum says whether it is at least "A" and
// whether it is past "Z"; no sum carries into the next byte.
[[gnu::always_inline]] inline uint64_t lowerWord(uint64_t w) {
  const uint64_t geA = (w & kLow7) + eachByte(0x80 - 'A');
  const uint64_t gtZ = (w & kLow7) + eachByte(0x7F - 'Z');
  return w | ((geA & ~gtZ & kHigh) >> 2);
}

// The high bit of each byte of w that is ".".
[[gnu::always_inline]] inline uint64_t dotsOf(uint64_t w) {
  const uint64_t t = w ^ kDots;
  return ~(((t & kLow7) + kLow7) | t) & kHigh;
}

// The hash of len (1 to 255) bytes at s, read a word at a time; the 8 bytes before s + len must be readable. The
// last word is the one that ends with the name, so short names cost one load.
[[gnu::always_inline]] inline uint64_t hashOf(const char* s, size_t len) {
  const char* e = s + len;
  uint64_t h;
  if (len <= 8) {
    h = load64(e - 8) >> (64 - 8 * len);
  } else if (len <= 16) {
    h = load64(s) * kMul ^ load64(e - 8);
  } else {
    h = 0;
    for (const char* p = s; e - p > 8; p += 8) h = (h ^ load64(p)) * kMul;
    h = (h ^ load64(e - 8)) * kMul;
  }
  h ^= static_cast<uint64_t>(len) * 0xC2B2AE3D27D4EB4F;
  // One wide multiply folded: every bit of h reaches both the high bits (the slot) and the low ones (the tag).
  const unsigned __int128 p = static_cast<unsigned __int128>(h) * 0xFF51AFD7ED558CCD;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Whether len (1 to 255) bytes at a and b are equal; 8 bytes before the end of each must be readable.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t len) {
  if (len <= 8) return ((load64(a + len - 8) ^ load64(b + len - 8)) >> (64 - 8 * len)) == 0;
  if (len <= 16) return ((load64(a) ^ load64(b)) | (load64(a + len - 8) ^ load64(b + len - 8))) == 0;
  for (size_t i = 0; i + 8 < len; i += 8)
    if (load64(a + i) != load64(b + i)) return false;
  return load64(a + len - 8) == load64(b + len - 8);
}

// The slot comes from the high bits of the hash, the tag from the low ones.
[[gnu::always_inline]] inline size_t slotOf(uint64_t x, size_t n) {
  return static_cast<size_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

uint64_t keyOf(uint64_t x, size_t len) { return (x << kTagShift) | (static_cast<uint64_t>(len) << kLenShift); }

// A name the table holds: plain bytes, no wildcard character left in it, not too long.
bool plain(std::string_view base) {
  return !base.empty() && base.size() <= kMaxLen && base.find_first_of("*+") == std::string_view::npos;
}

// The hash of a stored name, copied behind a pad as the hash reads it.
uint64_t hashName(std::string_view s) {
  char buf[kPad + kMaxLen];
  std::memset(buf, 0, kPad);
  std::memcpy(buf + kPad, s.data(), s.size());
  return hashOf(buf + kPad, s.size());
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
  // Pads before and after the names: comparisons read whole words.
  set->pool_.reserve(bytes + 2 * kPad);
  set->pool_.assign(kPad, '\0');
  std::vector<std::string> others;
  for (auto& n : names) {
    uint64_t flag;
    auto base = split(n, flag);
    if (!plain(base)) {
      others.push_back(std::move(n));
      continue;
    }
    const uint64_t h = hashName(base);
    uint64_t* slot = set->findSlot(h, base.data(), base.size());
    if (*slot) {
      *slot |= flag;
    } else if (set->pool_.size() + base.size() > kOffsetMask) {
      others.push_back(std::move(n));
    } else {
      *slot = set->pool_.size() | keyOf(h, base.size()) | flag;
      set->pool_.append(base);
      if (std::any_of(base.begin(), base.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
        set->rawLookup_ = false;
      set->minLen_ = std::min(set->minLen_, base.size());
      set->maxLen_ = std::max(set->maxLen_, base.size());
      ++set->count_;
    }
    std::string().swap(n);
  }
  set->pool_.append(kPad, '\0');
  // A name and the names below it ("x" and "+.x") share a slot: the table may be far less than half full.
  if (size_t want = std::max<size_t>(8, 2 * set->count_); want < set->slots_.size()) {
    std::vector<uint64_t> old(want, 0);
    old.swap(set->slots_);
    for (uint64_t s : old) {
      if (!s) continue;
      const size_t len = (s >> kLenShift) & 0xFF;
      size_t i = slotOf(hashOf(set->pool_.data() + (s & kOffsetMask), len), want);
      while (set->slots_[i]) i = i + 1 == want ? 0 : i + 1;
      set->slots_[i] = s;
    }
  }
  set->pool_.shrink_to_fit();
  // A name given twice (the names of a list of patterns, not of a trie) is held and counted once.
  std::sort(others.begin(), others.end());
  others.erase(std::unique(others.begin(), others.end()), others.end());
  set->otherCount_ = others.size();
  set->other_ = DomainSet::Build(std::move(others));
  if (set->count_ == 0 && !set->other_) return nullptr;
  return set;
}

uint64_t* DomainHashSet::findSlot(uint64_t h, const char* s, size_t len) {
  const uint64_t key = keyOf(h, len);
  const size_t n = slots_.size();
  for (size_t i = slotOf(h, n);; i = i + 1 == n ? 0 : i + 1) {
    uint64_t& slot = slots_[i];
    if (!slot) return &slot;
    if ((slot & kKeyMask) == key && std::memcmp(pool_.data() + (slot & kOffsetMask), s, len) == 0) return &slot;
  }
}

// s has 8 readable bytes before its end.
[[gnu::always_inline]] inline bool DomainHashSet::probe(const char* s, size_t len, uint64_t flag) const {
  const uint64_t h = hashOf(s, len), key = keyOf(h, len);
  const uint64_t* const slots = slots_.data();
  const size_t n = slots_.size();
  for (size_t i = slotOf(h, n);; i = i + 1 == n ? 0 : i + 1) {
    const uint64_t slot = slots[i];
    if (!slot) return false;
    if ((slot & kKeyMask) == key && (slot & flag) && sameBytes(pool_.data() + (slot & kOffsetMask), s, len))
      return true;
  }
}

// low holds the lower-cased name (or the name itself, already in lower case) from the place of the longest
// suffix that can match (the whole name when it is not longer than maxLen_ + 1) to its end, and 8 readable
// bytes before its end; nothing past the end is read. Only a "." that leaves a suffix of a stored length, with
// something before it, can start a match: the bytes at those places are searched for dots a word at a time,
// usually one word.
[[gnu::always_inline]] inline bool DomainHashSet::lookup(const char* low, size_t n) const {
  if (n < minLen_) return false;
  if (n > minLen_) {
    // Places p of a "." with 1 <= p and minLen_ <= n - 1 - p <= maxLen_.
    const size_t lo = std::max<size_t>(n - 1 > maxLen_ ? n - 1 - maxLen_ : 0, 1), hi = n - 1 - minLen_;
    for (size_t at = lo; at <= hi; at += 8) {
      // Never past the end: the word that ends the name, moved down to start at "at".
      // (n - 8 wraps for a name under 8 bytes: that one sits in a buffer with zeros behind it.)
      const size_t w = std::min(at, n - 8);
      uint64_t dots = dotsOf(load64(low + w) >> (8 * (at - w)));
      while (dots) {
        const size_t p = at + (static_cast<unsigned>(__builtin_ctzll(dots)) >> 3);
        if (p > hi) break;
        if (probe(low + p + 1, n - 1 - p, kBelow)) return true;
        dots &= dots - 1;
      }
    }
  }
  return n <= maxLen_ && probe(low, n, kExact);
}

bool DomainHashSet::Has(std::string_view name) const {
  const size_t n = name.size();
  if (n == 0) return false;
  // Host names mostly come in lower-case ASCII: such a name is asked with its own bytes, read in place once
  // there are 8 of them; any other is lowered into a buffer first.
  if (rawLookup_ && n >= 8 && n <= kInline && n >= minLen_) {
    const char* const s = name.data();
    const size_t from = n - 1 > maxLen_ ? n - 1 - maxLen_ : 0;
    // The high bit of a byte of "odd" when it is past ASCII or an upper-case letter: 'A' + 0x3F and '[' + 0x25
    // are the first to reach it. A carry into the next byte comes only from a byte past ASCII.
    auto oddOf = [](uint64_t w) { return w | ((w + eachByte(0x80 - 'A')) ^ (w + eachByte(0x80 - 'Z' - 1))); };
    // Words from "from", the last one ending the name (it may overlap the one before).
    uint64_t odd = oddOf(load64(s + n - 8));
    for (size_t i = from; i + 8 < n; i += 8) odd |= oddOf(load64(s + i));
    if ((odd & kHigh) == 0) return lookup(s, n) || (other_ && other_->Has(name));
  }
  return hasLowered(name);
}

bool DomainHashSet::hasLowered(std::string_view name) const {
  const size_t n = name.size();
  alignas(8) char buf[kPad + kInline + kPad];
  char* const low = buf + kPad;
  bool hit = false;
  if (n < minLen_) {
    // Nothing in the table is short enough.
  } else if (n <= kInline) {
    // The bytes before the longest suffix that can match only have to be there: whatever they are, they are
    // not empty after lower-casing either. The rest is lowered a word at a time from the end, the last word
    // overlapping the one after it (lowering twice changes nothing); a name under a word is copied first.
    const size_t from = n - 1 > maxLen_ ? n - 1 - maxLen_ : 0;
    store64(low + from - kPad, 0);
    uint64_t any = 0;
    if (n >= 8) {
      for (size_t i = n - 8;; i = i >= from + 8 ? i - 8 : from) {
        const uint64_t w = load64(name.data() + i);
        any |= w;
        store64(low + i, lowerWord(w));
        if (i <= from) break;
      }
    } else {
      store64(low, 0);
      std::memcpy(low, name.data(), n);
      any = load64(low);
      store64(low, lowerWord(any));
    }
    store64(low + n, 0);
    if ((any & kHigh) == 0) {
      hit = lookup(low, n);
    } else {
      hit = lookupUnicode(name);
    }
  } else {
    hit = lookupUnicode(name);
  }
  if (hit) return true;
  return other_ && other_->Has(name);
}

// Unicode lower-casing may change the length: the whole name, lowered, behind pads; on the stack unless it is
// longer than any host name.
bool DomainHashSet::lookupUnicode(std::string_view name) const {
  LowerName lowName(name);
  std::string_view v = lowName.view();
  alignas(8) char buf[kPad + kInline + kPad];
  std::string big;
  char* low = buf + kPad;
  if (v.size() > kInline) {
    big.resize(kPad + v.size() + kPad);
    low = big.data() + kPad;
  }
  store64(low - kPad, 0);
  std::memcpy(low, v.data(), v.size());
  store64(low + v.size(), 0);
  return lookup(low, v.size());
}

size_t DomainHashSet::MemoryBytes() const {
  return sizeof(*this) + 8 * slots_.capacity() + pool_.capacity() + (other_ ? other_->MemoryBytes() : 0);
}

}  // namespace korvel::trie
