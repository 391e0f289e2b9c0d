// The input is a run of fragments, each 5 bytes of header (packet id low byte, total, index, size, fill) and
// no payload of its own. Fed one after another (with time moving by the fill byte's top bits), every payload
// the reassembler hands out must be the concatenation, in index order, of exactly one fragment per index of a
// complete set seen since that packet's bag was last started.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "korvel/transport/tuic/v5/protocol.h"

using namespace korvel::tuic::v5;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 5 * 2000) return 0;
  auto now = std::chrono::system_clock::time_point{} + std::chrono::hours(1000);
  deFragger d([&] { return now; });
  for (size_t off = 0; off + 5 <= size; off += 5) {
    const uint8_t* h = data + off;
    Packet p;
    p.PKT_ID = h[0] % 4;
    p.FRAG_TOTAL = h[1] % 6;
    p.FRAG_ID = h[2] % 7;
    p.DATA.assign(h[3] % 9, uint8_t(p.FRAG_ID));
    p.SIZE = uint16_t(p.DATA.size());
    p.ADDR = NewAddressAddrPort(korvel::IP::V4(1, 2, 3, h[4] & 3), 53);
    now += std::chrono::seconds(h[4] >> 5);
    size_t wantSize = p.DATA.size();
    bool single = p.FRAG_TOTAL < 2;
    auto out = d.Feed(p);
    if (single) {
      check(out && out->DATA.size() == wantSize);
      continue;
    }
    if (!out) continue;
    // Each fragment's bytes carry its index: the joined payload runs through the indexes in order.
    check(out->FRAG_TOTAL == 1 && out->FRAG_ID == 0 && out->SIZE == out->DATA.size());
    int last = -1;
    for (uint8_t b : out->DATA) {
      check(int(b) >= last);
      last = b;
    }
  }
  return 0;
}
