// Frames are read one after another (metadata length, metadata, data); each decoded one is encoded again and
// must decode to the same fields, and its data must come back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "korvel/transport/muxcool/muxcool.h"

using namespace korvel::muxcool;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  while (in.size() >= 2) {
    const size_t metaLen = size_t(in[0]) << 8 | in[1];
    if (metaLen > MaxMetaLength || in.size() < 2 + metaLen) break;
    auto m = DecodeMeta(in.subspan(2, metaLen));
    in = in.subspan(2 + metaLen);
    if (!m) continue;
    std::span<const uint8_t> payload;
    if (m->HasData()) {
      if (in.size() < 2) break;
      const size_t n = size_t(in[0]) << 8 | in[1];
      if (in.size() < 2 + n) break;
      payload = in.subspan(2, n);
      in = in.subspan(2 + n);
    }
    auto f = EncodeFrame(*m, std::as_bytes(payload));
    // A name longer than the wire allows never decodes, so every decoded target encodes.
    check(f.has_value());
    const auto* w = reinterpret_cast<const uint8_t*>(f->data());
    const size_t back = size_t(w[0]) << 8 | w[1];
    auto again = DecodeMeta(std::span(w + 2, back));
    check(again.has_value());
    // A name that is an address literal comes back as that address, without a zone the wire has no room for.
    const korvel::HostPort sent =
        m->Target.IsIP() ? korvel::HostPort(m->Target.Addr().WithZone(""), m->Target.Port()) : m->Target;
    check(again->SessionID == m->SessionID && again->Status == m->Status && again->Network == m->Network &&
          again->Target == sent && again->HasData() == m->HasData());
    if (m->Status == StatusNew && m->Network == NetworkUDP) check(again->XUDP == m->XUDP);
    if (again->HasData()) {
      check(f->size() == 2 + back + 2 + payload.size());
      check(std::memcmp(w + 2 + back + 2, payload.data(), payload.size()) == 0);
    }
  }
  return 0;
}
