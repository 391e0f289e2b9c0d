// The whole input is a reply datagram. Checks: an accepted address is type 1 or 4 with its length and lies in
// the input; a name or anything shorter is "parse addr error".
#include "fuzz/stream_support.h"
#include "korvel/adapter/outbound/shadowsocksr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using korvel::fuzzsupport::check;
  auto r = korvel::outbound::ssrSourceAddr(std::span(data, size));
  if (!r) {
    check(r.error().Text() == "parse addr error");
    check(size == 0 || (data[0] != 1 && data[0] != 4) || size < (data[0] == 1 ? 7u : 19u));
    return 0;
  }
  check(r->first == (data[0] == 1 ? 7u : 19u) && r->first <= size);
  check(r->second.Port() == (data[r->first - 2] << 8 | data[r->first - 1]));
  return 0;
}
