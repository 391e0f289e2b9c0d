// ACAutomaton: the keyword automaton of the hash-table matcher group. Keywords and names are read from their last
// byte to their first; letters match either case, and bytes outside the automaton's alphabet fall into the class
// of "a".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "korvel/component/geodata/strmatcher/matchers.h"

namespace korvel::strmatcher {

class ACAutomaton {
 public:
  static constexpr int kClasses = 53;

  ACAutomaton();
  // Adds a keyword (the kind is kept for the node; only keywords are added by the group).
  void Add(std::string_view pattern, Type type = Type::Keyword);
  // Fills the failure links; called once after every Add.
  void Build();
  bool Match(std::string_view name) const;

  // The class of a byte, as the automaton sees it.
  static int CharClass(uint8_t c);
  size_t MemoryBytes() const;

 private:
  struct Edge {
    bool edgeType = false;  // true for an edge of the pattern tree, false for one filled in from a failure link
    uint32_t nextNode = 0;
  };
  struct MatchType {
    Type matchType = Type::Full;
    bool exist = false;
  };

  std::vector<std::array<Edge, kClasses>> trie_;
  std::vector<uint32_t> fail_;
  std::vector<MatchType> exists_;
  uint32_t count_ = 0;
};

}  // namespace korvel::strmatcher
