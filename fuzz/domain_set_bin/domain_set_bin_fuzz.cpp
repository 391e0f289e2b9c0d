// Reads arbitrary bytes as a domain set; a set that is accepted must answer lookups, list itself and write back
// exactly the bytes it was read from.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "korvel/component/trie/domain_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = korvel::trie::ReadDomainSetBin(in);
  if (!r) return 0;
  const auto& set = **r;
  const size_t used = size - in.size();

  std::string rest(reinterpret_cast<const char*>(in.data()), in.size());
  for (std::string_view name : {std::string_view(rest), std::string_view("a.b"), std::string_view("*"),
                                std::string_view("x.y.z"), std::string_view("")}) {
    (void)set.Has(name);
  }
  // Every listed name is a member (lookups lower-case, and reversal is exact only on valid UTF-8, so the check
  // keeps to lower-case ASCII names).
  set.Foreach([&](std::string_view n) {
    bool plain = std::all_of(n.begin(), n.end(), [](char c) { return c > 0 && !(c >= 'A' && c <= 'Z'); });
    if (plain && !set.Has(n)) abort();
    return true;
  });

  std::string out;
  auto e = set.WriteBin([&](std::span<const uint8_t> b) {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return korvel::Error();
  });
  if (e || out.size() != used || out.compare(0, used, reinterpret_cast<const char*>(data), used) != 0) abort();
  return 0;
}
