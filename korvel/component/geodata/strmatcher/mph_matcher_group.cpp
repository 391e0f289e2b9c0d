/*
 * Answers whether a name matches any pattern of a list, trying the hash table, then the keyword
 * automaton, then the regular expressions. Full and domain patterns are first gathered in a map,
 * which Build packs into one byte string and two index tables: the rolling hash picks a bucket,
 * and the bucket's seed gives a second hash that picks the slot. A table lookup ends by comparing
 * the text, so a hash collision cannot cause a false match. Build must run after the last pattern
 * is added and before the first match.
 */
#include "korvel/component/geodata/strmatcher/mph_matcher_group.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "korvel/component/geodata/strmatcher/regex_matcher.h"
#include "korvel/component/trie/domain_text.h"

namespace korvel::strmatcher {
namespace {

constexpr uint32_t kPrime = 16777619;
constexpr uint64_t m1 = 0xea38ec9079f01541, m2 = 0x2723a30d96da1399, m3 = 0x83cf8eadf876d2d7,
                   m4 = 0xdbcfc27b643df693;
constexpr uint64_t k0 = 1, k1 = 1, k2 = 1, k3 = 1;
// A bucket that cannot be placed within this many seeds goes to the overflow set.
constexpr uint32_t kMaxSeedTries = 1u << 18;

uint64_t rotl31(uint64_t x) { return std::rotl(x, 31); }
uint64_t mix(uint64_t h, uint64_t w, uint64_t a, uint64_t b) { return rotl31((h ^ w) * a) * b; }
uint64_t r4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}
uint64_t r8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

// P(v): 1 for v <= 1, else the smallest power of two strictly greater than v.
size_t nextPow2(size_t v) { return v <= 1 ? 1 : std::bit_floor(v) << 1; }

}  // namespace

uint32_t RollingHash(std::string_view s) {
  uint32_t h = 0;
  // Going from the end lets a suffix's hash be extended by one byte to the left in a single step;
  // Match relies on this to hash every suffix in one pass.
  for (size_t i = s.size(); i-- > 0;) h = h * kPrime + static_cast<uint8_t>(s[i]);
  return h;
}

uint64_t SeededHash(std::string_view str, uint64_t seed) {
  const auto* p = reinterpret_cast<const uint8_t*>(str.data());
  size_t n = str.size();
  uint64_t h = seed + n * k0;
  if (n > 32) {
    uint64_t a = h, b = seed * k1, c = seed * k2, d = seed * k3;
    // Leaves 0 to 31 bytes for the tail branches below: 70 bytes take two rounds and leave 6, 64
    // leave none.
    while (n >= 32) {
      a = mix(a, r8(p), m1, m2);
      b = mix(b, r8(p + 8), m2, m3);
      c = mix(c, r8(p + 16), m3, m4);
      d = mix(d, r8(p + 24), m4, m1);
      p += 32;
      n -= 32;
    }
    h = a ^ b ^ c ^ d;
  }
  if (n == 0) {
  } else if (n < 4) {
    // Positions 0, n / 2 and n - 1 cover every byte for lengths 1 to 3.
    h ^= uint64_t{p[0]};
    h ^= uint64_t{p[n / 2]} << 8;
    h ^= uint64_t{p[n - 1]} << 16;
    h = rotl31(h * m1) * m2;
  } else if (n <= 8) {
    h ^= r4(p);
    // The two reads overlap below 8 bytes: for n = 5 they cover bytes 0 to 3 and 1 to 4.
    h ^= r4(p + n - 4) << 32;
    h = rotl31(h * m1) * m2;
  } else if (n <= 16) {
    h = mix(h, r8(p), m1, m2);
    h = mix(h, r8(p + n - 8), m1, m2);
  } else {
    h = mix(h, r8(p), m1, m2);
    h = mix(h, r8(p + 8), m1, m2);
    h = mix(h, r8(p + n - 16), m1, m2);
    h = mix(h, r8(p + n - 8), m1, m2);
  }
  h ^= h >> 29;
  h *= m3;
  h ^= h >> 32;
  return h;
}

void MphMatcherGroup::AddFullOrDomainPattern(std::string_view pattern, Type type) {
  uint32_t h = RollingHash(pattern);
  ruleMap_.try_emplace(std::string(pattern), h);
  // The dot is the first byte and so the last one hashed, which makes this equal to RollingHash of
  // the dotted text. Pattern "a.com" is stored as "a.com" for the name itself and ".a.com" for its
  // subdomains.
  if (type == Type::Domain) ruleMap_.try_emplace("." + std::string(pattern), h * kPrime + '.');
}

Result<uint32_t> MphMatcherGroup::AddPattern(std::string_view pattern, Type type) {
  switch (type) {
    case Type::Keyword:
      if (!ac_) ac_ = std::make_unique<ACAutomaton>();
      ac_->Add(pattern, Type::Keyword);
      break;
    case Type::Full:
    case Type::Domain:
      AddFullOrDomainPattern(trie::ToLower(pattern), type);
      break;
    case Type::Regex: {
      auto m = newRegexMatcher(pattern);
      if (!m) return Fail(m.error());
      otherMatchers_.push_back({std::move(*m), count_});
      break;
    }
    default:
      return Fail("Unknown type");
  }
  return count_;
}

void MphMatcherGroup::Build() {
  if (ac_) ac_->Build();
  // One filler key keeps rule(0) valid, which Lookup reads even for slots that no key took.
  if (ruleMap_.empty()) ruleMap_.emplace("empty___", RollingHash("empty___"));
  const size_t n = ruleMap_.size();
  // Both sizes are powers of two, so that a mask can replace the remainder: 10 keys give
  // nextPow2(2) = 4 buckets and nextPow2(10) = 16 slots.
  level0_.assign(nextPow2(n / 4), 0);
  level0Mask_ = static_cast<uint32_t>(level0_.size() - 1);
  level1_.assign(nextPow2(n), 0);
  level1Mask_ = static_cast<uint32_t>(level1_.size() - 1);

  std::vector<std::vector<uint32_t>> buckets(level0_.size());
  ruleOffsets_.reserve(n + 1);
  ruleOffsets_.push_back(0);
  size_t bytes = 0;
  for (auto& [key, h] : ruleMap_) bytes += key.size();
  ruleBytes_.reserve(bytes);
  {
    uint32_t i = 0;
    for (auto& [key, h] : ruleMap_) {
      ruleBytes_ += key;
      ruleOffsets_.push_back(static_cast<uint32_t>(ruleBytes_.size()));
      buckets[h & level0Mask_].push_back(i++);
    }
  }
  decltype(ruleMap_)().swap(ruleMap_);

  std::vector<uint32_t> order;
  for (uint32_t b = 0; b < buckets.size(); ++b) {
    if (!buckets[b].empty()) order.push_back(b);
  }
  // Largest buckets first, while most slots are still free, since all keys of a bucket must find
  // free slots under one seed.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  std::vector<bool> occupied(level1_.size());
  std::vector<uint32_t> taken;
  for (uint32_t b : order) {
    const auto& keys = buckets[b];
    bool placed = false;
    for (uint32_t seed = 0; seed < kMaxSeedTries && !placed; ++seed) {
      taken.clear();
      placed = true;
      for (uint32_t k : keys) {
        auto slot = static_cast<uint32_t>(SeededHash(rule(k), seed) & level1Mask_);
        if (occupied[slot]) {
          placed = false;
          break;
        }
        occupied[slot] = true;
        level1_[slot] = k;
        taken.push_back(slot);
      }
      if (!placed) {
        // Gives back the slots of the failed attempt. The values left in level1_ do no harm: they
        // are valid key numbers, and Lookup compares the text.
        for (uint32_t s : taken) occupied[s] = false;
      } else {
        level0_[b] = seed;
      }
    }
    if (!placed) {
      level0_[b] = kOverflowSeed;
      // These are views into ruleBytes_, which is complete by now and must not change afterwards.
      for (uint32_t k : keys) overflow_.insert(rule(k));
    }
  }
}

bool MphMatcherGroup::Lookup(uint32_t h, std::string_view text) const {
  if (level0_.empty()) return false;
  uint32_t seed = level0_[h & level0Mask_];
  if (seed == kOverflowSeed) return overflow_.contains(text);
  uint32_t idx = level1_[SeededHash(text, seed) & level1Mask_];
  return rule(idx) == text;
}

std::vector<uint32_t> MphMatcherGroup::Match(std::string_view name) const {
  uint32_t h = 0;
  for (size_t i = name.size(); i-- > 0;) {
    h = h * kPrime + static_cast<uint8_t>(name[i]);
    if (name[i] == '.' && Lookup(h, name.substr(i))) return {1};
  }
  if (Lookup(h, name)) return {1};
  if (ac_ && ac_->Match(name)) return {1};
  for (const auto& e : otherMatchers_) {
    if (e.m->Match(name)) return {e.id};
  }
  return {};
}

size_t MphMatcherGroup::MemoryBytes() const {
  return sizeof(*this) + ruleBytes_.capacity() + 4 * (ruleOffsets_.capacity() + level0_.capacity() +
                                                       level1_.capacity()) +
         (ac_ ? ac_->MemoryBytes() : 0);
}

}  // namespace korvel::strmatcher
