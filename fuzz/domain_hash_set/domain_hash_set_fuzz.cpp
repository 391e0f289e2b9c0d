// Lines of bytes: "?name" asks a name, any other line is a stored name ("+.x" for x and every name below it).
// The hashed set must answer each question as a plain reading of the stored names does, and must not read
// outside the asked name, which sits in a heap block of its own size (a lower-case name is read in place).
// Stored names keep to what the plain reading covers: no "*", no "+" but the leading "+.", at most 255 bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/component/trie/domain_hash_set.h"
#include "korvel/component/trie/domain_text.h"

namespace {

bool plainHas(const std::vector<std::string>& names, const std::string& low) {
  for (const auto& n : names) {
    std::string_view base = n;
    if (base.starts_with("+.")) {
      base.remove_prefix(2);
      if (low.size() > base.size() + 1 && low.ends_with(base) && low[low.size() - base.size() - 1] == '.') return true;
    } else if (low == base) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> names, questions;
  while (!in.empty()) {
    size_t end = std::min(in.find('\n'), in.size());
    std::string_view line = in.substr(0, end);
    in.remove_prefix(std::min(end + 1, in.size()));
    if (line.starts_with("?")) {
      questions.emplace_back(line.substr(1));
      continue;
    }
    std::string_view base = line.starts_with("+.") ? line.substr(2) : line;
    if (base.empty() || line.size() > 255 || base.find_first_of("*+") != std::string_view::npos) continue;
    names.push_back(korvel::trie::ToLower(line));
  }
  if (names.empty() || names.size() > 64 || questions.size() > 64) return 0;
  auto set = korvel::trie::DomainHashSet::Build(names);
  if (!set) abort();
  // Each stored name is asked too: itself, a name below it, ones that only end like it, and upper-cased.
  for (const auto& n : names) {
    std::string base = n.starts_with("+.") ? n.substr(2) : n;
    std::string upper = "A." + base;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; });
    for (std::string* q : {&base, &upper}) {
      questions.push_back(*q);
      questions.push_back("a." + *q);
      questions.push_back("a" + *q);
      questions.push_back("." + *q);
    }
  }
  for (const auto& q : questions) {
    auto block = std::make_unique<char[]>(q.size());
    std::copy(q.begin(), q.end(), block.get());
    if (set->Has(std::string_view(block.get(), q.size())) != plainHas(names, korvel::trie::ToLower(q))) abort();
  }
  return 0;
}
