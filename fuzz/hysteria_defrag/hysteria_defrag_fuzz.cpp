// The input is a run of fragments, 4 bytes each (message id, fragment id, count, size), each fragment's bytes
// being its own id. Whatever comes out whole is either a single message or the fragments of one complete set
// joined in id order: one run of each id from 0 to count - 1.
#include <cstdint>

#include "korvel/transport/hysteria/core/protocol.h"

using namespace korvel::hysteria::core;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4 * 4000) return 0;
  defragger d;
  for (size_t off = 0; off + 4 <= size; off += 4) {
    udpMessage m;
    m.MsgID = data[off] % 4;
    m.FragID = data[off + 1] % 9;
    m.FragCount = data[off + 2] % 8;
    m.Data.assign(1 + data[off + 3] % 5, m.FragID);
    const bool single = m.FragCount <= 1;
    const size_t n = m.Data.size();
    auto out = d.Feed(m);
    if (single) {
      check(out && out->Data.size() == n);
      continue;
    }
    if (!out) continue;
    check(out->FragCount == 1 && out->FragID == 0);
    int last = -1;
    for (uint8_t v : out->Data) {
      check(int(v) == last || int(v) == last + 1);
      last = v;
    }
    check(out->Data.front() == 0);
  }
  return 0;
}
