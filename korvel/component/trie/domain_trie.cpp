/*
 * Turns one pattern into the names a set is built from: "+.a.b" gives "a.b" and "+.a.b", ".a.b"
 * gives "+.a.b", and others only change to lower case.
 */
#include "korvel/component/trie/domain_trie.h"

namespace korvel::trie {

const Error& ErrInvalidDomain() {
  static const Error& e = *new Error("invalid domain");
  return e;
}

bool AppendPatternNames(std::string_view pattern, std::vector<std::string>& out) {
  if (!ValidDomainText(pattern)) return false;
  std::string low = ToLower(pattern);
  if (low == kComplexWildcard) {
    // The trie's dot wildcard right below the root.
    out.emplace_back(kComplexWildcard);
  } else if (low.starts_with("+.")) {
    out.emplace_back(std::string_view(low).substr(2));
    // Moved last, since the line above still reads low.
    out.push_back(std::move(low));
  } else {
    if (low.front() == '.') low.insert(low.begin(), '+');
    out.push_back(std::move(low));
  }
  return true;
}

}  // namespace korvel::trie
