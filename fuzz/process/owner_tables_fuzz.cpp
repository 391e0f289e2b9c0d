// Table bytes and /proc/net lines from anywhere: parsed or refused, never read past their end. The first byte
// picks the table kind and the source to look for.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "korvel/component/process/process.h"
#include "platform/procnet/procnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t sel = data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);
  auto s = korvel::process::newSearcher((sel & 1) != 0, (sel & 2) != 0);
  korvel::IP src = (sel & 4) ? korvel::IP::V4(127, 0, 0, 1) : *korvel::IP::Parse("::1");
  (void)s.Search(rest, src, static_cast<uint16_t>(sel << 8 | 0x50));
  std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  (void)platform::procnet::ParseLine(text, (sel & 8) != 0);
  return 0;
}
