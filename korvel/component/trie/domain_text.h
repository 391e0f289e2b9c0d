// Text operations on domain names shared by the domain trie, the succinct domain set and the string matchers:
// Unicode lower-casing, reversal by code point, and the validity rule of domain patterns.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::trie {

// Lower-cases by Unicode simple case mapping. Bytes that are not valid UTF-8 are kept as they are.
std::string ToLower(std::string_view s);
void AppendLower(std::string& out, std::string_view s);
// Equal under Unicode simple case folding; bytes that are not valid UTF-8 only equal themselves.
bool EqualFold(std::string_view a, std::string_view b);

// Reverses s code point by code point (a multi-byte character keeps its bytes in order; an invalid byte is a
// character of its own). out receives exactly s.size() bytes.
void ReverseByCodePoint(std::string_view s, char* out);
std::string ReverseByCodePoint(std::string_view s);

// The validity rule of patterns, checked on the text before lower-casing: not empty, no trailing ".", no empty
// label after the first ("a..b"), no Unicode white space at either end.
bool ValidDomainText(std::string_view domain);

// Lower-cases and splits a pattern at every "."; the flag is false (and the list empty) for an invalid one.
std::pair<std::vector<std::string>, bool> ValidAndSplitDomain(std::string_view domain);

// A lower-cased copy that lives on the stack for ordinary names, so that lookups do not allocate.
class LowerName {
 public:
  explicit LowerName(std::string_view s);
  LowerName(const LowerName&) = delete;
  LowerName& operator=(const LowerName&) = delete;
  std::string_view view() const { return view_; }

 private:
  static constexpr size_t kInline = 256;
  char buf_[kInline];
  std::string heap_;
  std::string_view view_;
};

}  // namespace korvel::trie
