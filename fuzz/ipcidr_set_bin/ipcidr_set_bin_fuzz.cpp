// Reads arbitrary bytes as an IP range set; a set that is accepted must answer lookups, list itself as prefixes
// and write back exactly the bytes it was read from.
#include <cstdlib>
#include <string>

#include "korvel/component/cidr/ipcidr_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = korvel::cidr::ReadIpCidrSet(in);
  if (!r) return 0;
  const auto& set = *r;
  const size_t used = size - in.size();

  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < in.size() && i < 16; ++i) b[i] = in[i];
  (void)set.IsContain(korvel::IP::V6(b));
  (void)set.IsContain(korvel::IP::V4(b[12], b[13], b[14], b[15]));
  (void)set.MatchIp(korvel::IP::V4(10, 0, 0, 1));
  // A range splits into at most 2 x 128 prefixes; more means the split does not end.
  size_t listed = 0;
  set.Foreach([&](const korvel::Prefix& p) {
    if (!p.IsValid() || ++listed > 256 * set.RangeCount()) abort();
    return true;
  });

  auto write = [](const korvel::cidr::IpCidrSet& s) {
    std::string out;
    auto e = s.WriteBin([&](std::span<const uint8_t> b) {
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return korvel::Error();
    });
    if (e) abort();
    return out;
  };
  // The writer puts IPv4 ranges first, so a file with the families interleaved comes back reordered; beyond
  // that, writing and reading are exact inverses.
  std::string out = write(set);
  if (out.size() != used) abort();
  std::span<const uint8_t> again(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  auto r2 = korvel::cidr::ReadIpCidrSet(again);
  if (!r2 || !again.empty() || write(*r2) != out) abort();
  return 0;
}
