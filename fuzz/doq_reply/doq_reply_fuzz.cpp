// Input: a DoQ stream's bytes as read. An accepted reply is exactly the framed message; an empty frame is named.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "korvel/dns/replies.h"

using namespace korvel::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto r = checkDoQReply(in, "127.0.0.1:853");
  if (r) {
    size_t n = size_t(data[0]) << 8 | data[1];
    if (n == 0 || r->size() != n || n > size - 2) abort();
  } else if (size >= 2 && data[0] == 0 && data[1] == 0 &&
             r.error().Text() != "received empty response from 127.0.0.1:853") {
    abort();
  }
  return 0;
}
