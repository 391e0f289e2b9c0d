// The first byte picks the parser: 0 SniffHTTP, 1 SniffTLS, 2 ReadClientHello. A need-more answer must ask for
// more than it was given; a name must lie inside the input.
#include <cstdlib>
#include <string_view>

#include "korvel/component/sniffer/sniffer.h"

using namespace korvel::sniffer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bytes in(data + 1, size - 1);
  korvel::Result<std::string> r;
  switch (data[0] % 3) {
    case 0: r = SniffHTTP(in); break;
    case 1: r = SniffTLS(in); break;
    default: r = ReadClientHello(in); break;
  }
  if (!r) {
    if (auto need = NeededLength(r.error()); need && *need <= in.size()) abort();
    return 0;
  }
  if (r->size() > in.size()) abort();
  return 0;
}
