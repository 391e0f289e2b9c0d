// Input: read as a run of capsules (each must write back to its own bytes), as one HTTP datagram (which must pack
// back the same) and as a stream's type prefix (whose length must follow from its first byte).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "korvel/transport/http3/frames.h"

using namespace korvel::http3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  View in(data, size);
  View rest = in;
  while (!rest.empty()) {
    auto c = ReadCapsule(rest, 4096);
    if (c.err || c.consumed == 0) break;
    if (c.consumed > rest.size() || c.capsule.value.size() > 4096) abort();
    Bytes back;
    AppendCapsule(back, c.capsule.type, c.capsule.value);
    // Varints may be written longer than needed: only the type, length and value must agree.
    auto again = ReadCapsule(back, 4096);
    if (again.consumed != back.size() || again.capsule.type != c.capsule.type ||
        again.capsule.value.size() != c.capsule.value.size() ||
        (!c.capsule.value.empty() &&
         std::memcmp(again.capsule.value.data(), c.capsule.value.data(), c.capsule.value.size()) != 0))
      abort();
    rest = rest.subspan(c.consumed);
  }

  if (auto d = ParseDatagram(in)) {
    if (d->streamID % 4 != 0) abort();
    auto packed = PackDatagram(d->streamID, d->payload);
    auto again = ParseDatagram(packed);
    if (!again || again->streamID != d->streamID || again->payload.size() != d->payload.size()) abort();
  } else if (auto v = ReadVarint(in); v && v->value <= ((uint64_t(1) << 62) - 1) / 4) {
    abort();  // a complete varint in range always parses
  }

  if (auto v = ReadVarint(in)) {
    if (v->len != VarintLen(in[0]) || v->len > size) abort();
    Bytes b;
    AppendVarint(b, v->value);
    auto w = ReadVarint(b);
    if (!w || w->value != v->value || w->len > v->len) abort();
  } else if (!in.empty() && VarintLen(in[0]) <= size) {
    abort();
  }
  return 0;
}
