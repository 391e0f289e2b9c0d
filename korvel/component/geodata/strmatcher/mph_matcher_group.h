// MphMatcherGroup: the hash-table matcher group of a GeoSite list. Full and domain patterns go into a two-level
// minimal perfect hash table, keywords into an automaton, regular expressions are tried last, one by one.
// Filled and built by one task; after Build only read, from any number of tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvel/component/geodata/strmatcher/ac_automaton.h"
#include "korvel/component/geodata/strmatcher/matchers.h"

namespace korvel::strmatcher {

// h = h * 16777619 + byte, from the last byte to the first.
uint32_t RollingHash(std::string_view s);
// The seeded string hash of the second table level.
uint64_t SeededHash(std::string_view s, uint64_t seed);

class MphMatcherGroup final : public IndexMatcher {
 public:
  MphMatcherGroup() = default;
  MphMatcherGroup(MphMatcherGroup&&) noexcept = default;
  MphMatcherGroup& operator=(MphMatcherGroup&&) noexcept = default;

  // Full and domain patterns are lower-cased, keywords added as they are; the result is the group's identifier.
  Result<uint32_t> AddPattern(std::string_view pattern, Type type);
  // The full or domain step of AddPattern, without changing case.
  void AddFullOrDomainPattern(std::string_view pattern, Type type);
  // Freezes the group; patterns cannot be added afterwards.
  void Build();

  // The caller passes a lower-cased name.
  std::vector<uint32_t> Match(std::string_view name) const override;
  bool Lookup(uint32_t h, std::string_view text) const;

  size_t Level0Size() const { return level0_.size(); }
  size_t Level1Size() const { return level1_.size(); }
  size_t MemoryBytes() const;

 private:
  struct matcherEntry {
    std::unique_ptr<Matcher> m;
    uint32_t id;
  };
  // Marks a first-level slot whose keys could not be placed without collision (crafted lists): they are looked up
  // in overflow_ instead, so that Build always ends.
  static constexpr uint32_t kOverflowSeed = 0xFFFFFFFF;

  std::string_view rule(uint32_t i) const {
    return std::string_view(ruleBytes_).substr(ruleOffsets_[i], ruleOffsets_[i + 1] - ruleOffsets_[i]);
  }

  std::unique_ptr<ACAutomaton> ac_;
  std::vector<matcherEntry> otherMatchers_;
  // rules: the keys in table order, packed; key i is ruleBytes_[ruleOffsets_[i], ruleOffsets_[i + 1]).
  std::string ruleBytes_;
  std::vector<uint32_t> ruleOffsets_;
  std::vector<uint32_t> level0_;
  uint32_t level0Mask_ = 0;
  std::vector<uint32_t> level1_;
  uint32_t level1Mask_ = 0;
  uint32_t count_ = 1;
  std::unordered_map<std::string, uint32_t> ruleMap_;
  std::unordered_set<std::string_view> overflow_;
};

}  // namespace korvel::strmatcher
