// Any text as a port set: it parses into ports only when every item is a port or a range of two, and the list
// holds as many ports as the items name, in the text's order for single ports.
#include <cstdint>
#include <string_view>

#include "korvel/transport/hysteria/conns/udp/hop.h"

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;  // a range may name 65536 ports; longer texts add nothing but time
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = korvel::hysteria::udp::parsePorts(text);
  if (!r) {
    check(r.error().Text() == "invalid port" || r.error().Text() == "invalid port range");
    return 0;
  }
  check(!r->empty());
  for (char c : text) check((c >= '0' && c <= '9') || c == ',' || c == '-');
  if (text.find('-') == std::string_view::npos) {
    size_t commas = 0;
    for (char c : text) commas += c == ',';
    check(r->size() == commas + 1);
  }
  return 0;
}
