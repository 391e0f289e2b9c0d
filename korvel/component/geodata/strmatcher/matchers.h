// Single string matchers of GeoSite domain lists: full, keyword, domain and regular expression. All compare bytes
// exactly; none changes case.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/common/base/error.h"

namespace korvel::strmatcher {

enum class Type : uint8_t {
  Full = 0,     // the name equals the pattern
  Keyword = 1,  // the pattern occurs anywhere in the name
  Domain = 2,   // the name is the pattern or ends with "." and the pattern
  Regex = 3,    // the expression (RE2 syntax) matches somewhere in the name
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual bool Match(std::string_view name) const = 0;
  // "full:", "keyword:", "domain:" or "regexp:" and the pattern.
  virtual std::string String() const = 0;
};

// A group of patterns answering with the identifiers of the ones that match; empty when none does.
class IndexMatcher {
 public:
  virtual ~IndexMatcher() = default;
  virtual std::vector<uint32_t> Match(std::string_view name) const = 0;
};

// The matcher of one pattern. A regular expression that does not compile gives the compiler's error; a kind
// outside the four gives "Unknown type".
Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern);

}  // namespace korvel::strmatcher
