// DomainHashSet: the membership of a DomainSet built for matching speed. Every stored name sits in an
// open-addressing table under a hash of its bytes; a look-up lower-cases the end of the name a word at a time
// and probes the table for each label boundary that leaves a suffix of a stored length (usually one or two):
// no walk per character, no allocation for ordinary names. Names the table cannot hold as plain bytes ("*" or
// "+" inside, longer than 255 bytes) stay in a small DomainSet beside it. Each stored name answers on its own;
// the succinct walk can miss a match when the name holds "*" or a byte below it (see the tests). Immutable
// after Build: any number of tasks may read one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/component/trie/domain_set.h"

namespace korvel::trie {

class DomainHashSet {
 public:
  // The set of the given names in the DomainSet form (lower-cased; "+.x" for every name below x, "*" labels);
  // null when empty. A name matches as it would in DomainSet::Build(names).
  static std::shared_ptr<DomainHashSet> Build(std::vector<std::string> names);

  bool Has(std::string_view name) const;

  // Names held in the table, and the ones left to the DomainSet beside it.
  size_t TableNames() const { return count_; }
  size_t OtherNames() const { return otherCount_; }
  // Bytes held by the table, the name bytes and the DomainSet beside them.
  size_t MemoryBytes() const;

 private:
  // A slot: 0 when empty, else the name's offset in pool_ (bits 0-29), its length (30-37), whether the name
  // itself is stored (38) and whether the names below it are (39), and 24 bits of its hash (40-63).
  static constexpr uint64_t kExact = uint64_t{1} << 38;
  static constexpr uint64_t kBelow = uint64_t{1} << 39;

  bool hasLowered(std::string_view name) const;
  bool lookup(const char* low, size_t n) const;
  bool lookupUnicode(std::string_view name) const;
  bool probe(const char* s, size_t len, uint64_t flag) const;
  uint64_t* findSlot(uint64_t h, const char* s, size_t len);

  std::vector<uint64_t> slots_;
  std::string pool_;
  // Lengths of the shortest and longest name in the table; the empty range while it holds none.
  size_t minLen_ = SIZE_MAX, maxLen_ = 0;
  size_t count_ = 0;
  size_t otherCount_ = 0;
  // Whether a name may be looked up with its own bytes: no stored name has an upper-case letter.
  bool rawLookup_ = true;
  std::shared_ptr<DomainSet> other_;
};

}  // namespace korvel::trie
