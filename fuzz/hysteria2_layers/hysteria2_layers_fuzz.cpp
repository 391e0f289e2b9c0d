// Any datagram through salamander's reader and gecko's assembler, and the first bytes as a packet gecko splits:
// nothing reads past its buffers, 8 bytes or fewer never open, what seals opens to the same bytes, and a split
// packet joins back whole from its frames in any order.
#include <cstdint>
#include <vector>

#include "korvel/transport/hysteria2/obfs.h"

using namespace korvel::hysteria2;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 70000) return 0;
  static SalamanderObfuscator s("fuzz password");
  View in(data + 1, size - 1);
  std::vector<uint8_t> out(size_t(data[0]) * 8);
  size_t n = s.Deobfuscate(in, out);
  if (in.size() <= 8) check(n == 0);
  if (n > 0) {
    std::vector<uint8_t> sealed(n + 8), opened(n);
    check(s.Obfuscate(View(out).first(n), sealed) == n + 8);
    check(s.Deobfuscate(sealed, opened) == n && opened == std::vector<uint8_t>(out.begin(), out.begin() + n));
  }

  static GeckoAssembler g;
  auto joined = g.Feed(std::string(1, char(data[0] & 3)), in);
  if (joined && (in.empty() || in[0] != kGeckoFlag)) check(joined->size() == in.size());
  check(g.Pending() <= 4096);

  if (in.size() >= 2) {
    size_t minSize = size_t(data[0]) * 4, maxSize = minSize + 600;
    auto frames = GeckoSplit(in, data[0], minSize, maxSize);
    check(!frames.empty() && frames.size() <= 8);
    GeckoAssembler local;
    std::optional<std::vector<uint8_t>> whole;
    for (size_t i = frames.size(); i-- > 0;) {
      auto r = local.Feed("p", frames[i]);
      if (r) whole = r;
    }
    check(whole && *whole == std::vector<uint8_t>(in.begin(), in.end()));
  }
  return 0;
}
