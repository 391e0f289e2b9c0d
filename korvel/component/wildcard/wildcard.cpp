#include "korvel/component/wildcard/wildcard.h"

#include <cstddef>

namespace korvel::wildcard {

bool Match(std::string_view pattern, std::string_view name) {
  if (pattern.empty()) return name.empty();
  if (pattern == "*") return true;
  if (pattern == name) return true;
  // One backtrack point is enough: a later star can always absorb what an earlier one would have.
  constexpr size_t none = static_cast<size_t>(-1);
  size_t i = 0, j = 0, star = none, mark = 0;
  while (j < name.size()) {
    if (i < pattern.size() && pattern[i] == '*') {
      star = i++;
      mark = j;
    } else if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == name[j])) {
      ++i;
      ++j;
    } else if (star == none) {
      return false;
    } else {
      j = ++mark;
      i = star + 1;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') ++i;
  return i == pattern.size();
}

}  // namespace korvel::wildcard
