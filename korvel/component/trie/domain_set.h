// DomainSet: the compact read-only form of a domain pattern set. A level-order bit-vector encoding of the
// character trie over the reversed, lower-cased names answers membership with the trie's "*" and "+." forms.
// Its binary form is what domain rule-set files carry. Immutable: any number of tasks may read one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::trie {

// Where the binary form is written; the first error it returns ends the writing.
using ByteSink = std::function<Error(std::span<const uint8_t>)>;

class DomainSet {
 public:
  // The set of the given names (already lower-cased, wildcards in the "*" and "+." forms); null when empty.
  static std::shared_ptr<DomainSet> Build(std::vector<std::string> names);

  bool Has(std::string_view name) const;
  bool MatchDomain(std::string_view name) const { return Has(name); }
  // The stored names in their normal form, in ascending order of the reversed forms, until visit returns false.
  void Foreach(const std::function<bool(std::string_view)>& visit) const;

  Error WriteBin(const ByteSink& sink) const;

  // Bytes held by the vectors and index tables.
  size_t MemoryBytes() const;

 private:
  friend Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>& in);

  struct WildcardCursor {
    uint32_t bmIdx;  // bit position of the "*" label
    uint32_t index;  // key position where the "*" starts
  };

  void init();
  bool wellFormed() const;
  bool leaf(uint32_t node) const { return (leaves_[node >> 6] >> (node & 63)) & 1; }
  bool bit(uint32_t i) const { return (labelBitmap_[i >> 6] >> (i & 63)) & 1; }
  uint32_t countZeros(uint32_t i) const;
  uint32_t selectIthOne(uint32_t n) const;
  // The child under the label at bit b of node: one node per label before it, and b has node 1-bits before it
  // (one per earlier node), so the count of 0-bits up to b is b + 1 - node, with no rank look-up.
  static uint32_t childAt(uint32_t b, uint32_t node) { return b + 1 - node; }
  // Bit position where node's labels start.
  uint32_t nodeStart(uint32_t node) const { return node == 0 ? 0 : selectIthOne(node - 1) + 1; }

  std::vector<uint64_t> leaves_;
  std::vector<uint64_t> labelBitmap_;
  std::vector<uint8_t> labels_;
  std::vector<uint32_t> ranks_;
  std::vector<uint32_t> selects_;
};

// Reads the binary form from the front of in and advances in past it. A payload shorter than its counts say gives
// ErrEOF (nothing left at a field) or ErrUnexpectedEOF, before anything is allocated for it; a wrong version
// "version is invalid"; a count below 1, or vectors that do not form a well-built set, "length is invalid".
Result<std::shared_ptr<DomainSet>> ReadDomainSetBin(std::span<const uint8_t>& in);

}  // namespace korvel::trie
