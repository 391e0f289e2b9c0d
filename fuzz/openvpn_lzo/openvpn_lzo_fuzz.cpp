// Any payload either fails or gives at most one IP packet; an uncompressed one gives its own bytes back.
#include <cstdint>
#include <vector>

#include "korvel/transport/openvpn/data_channel.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  std::vector<uint8_t> out;
  std::span<const uint8_t> in(data, size);
  auto r = korvel::openvpn::lzo1xDecompressSafe(in, out);
  if (!r) return 0;
  check(r->size() <= 65535);
  if (size > 0 && data[0] == korvel::openvpn::kLZOUncompressed) check(r->data() == data + 1 && r->size() == size - 1);
  return 0;
}
