// Any bytes as a ServerHello, a ServerResponse and a udpMessage: a record read takes exactly its header and
// announced message, and an unpacked message packs back into the same bytes.
#include <cstdint>
#include <vector>

#include "korvel/transport/hysteria/core/protocol.h"

using namespace korvel::hysteria::core;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> b(data, size);
  if (auto h = ParseServerHello(b)) {
    check(h->second == 19 + h->first.Message.size() && h->second <= size);
    check(h->first.OK == (data[0] == 1));
  } else {
    check(size < 19 || size - 19 < size_t(data[17] << 8 | data[18]));
  }
  if (auto r = ParseServerResponse(b)) {
    check(r->second == 7 + r->first.Message.size() && r->second <= size);
  } else {
    check(size < 7 || size - 7 < size_t(data[5] << 8 | data[6]));
  }
  if (auto m = udpMessage::Unpack(b)) {
    check(m->Size() == size);
    std::vector<uint8_t> again;
    m->Pack(again);
    check(again == std::vector<uint8_t>(data, data + size));
  }
  return 0;
}
