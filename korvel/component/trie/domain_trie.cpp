#include "korvel/component/trie/domain_trie.h"

namespace korvel::trie {

const Error& ErrInvalidDomain() {
  static const Error& e = *new Error("invalid domain");
  return e;
}

}  // namespace korvel::trie
