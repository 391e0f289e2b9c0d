// Bytes from a proxy as the answer to CONNECT. The head found in a prefix is found again, unchanged, in the
// whole input and in exactly its own bytes; it never claims more bytes than it was given; every status maps
// to an error except 200, and a 5xx error is the status text itself.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "korvel/adapter/outbound/http_reply.h"

namespace {
using namespace korvel::outbound;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks where the first read ends, as a proxy's answer arrives in pieces.
  size_t split = data[0] % size;
  auto all = std::as_bytes(std::span(data + 1, size - 1));
  auto prefix = all.first(std::min(split, all.size()));

  auto whole = parseConnectReply(all);
  auto early = parseConnectReply(prefix);
  if (early && *early) {
    check(whole && *whole);
    check((*whole)->headLen == (*early)->headLen && (*whole)->status == (*early)->status);
  }
  if (!whole || !*whole) return 0;
  const connectReply& r = **whole;
  check(r.headLen > 0 && r.headLen <= all.size());
  auto exact = parseConnectReply(all.first(r.headLen));
  check(exact && *exact && (*exact)->status == r.status && (*exact)->statusText == r.statusText);
  // The text starts with the three status digits as sent ("007" reads as 7).
  check(r.statusText.size() >= 3 && std::strtoul(r.statusText.substr(0, 3).c_str(), nullptr, 10) == r.status);
  auto err = connectReplyError(r);
  check(static_cast<bool>(err) == (r.status != 200));
  if (r.status >= 500) check(err.Text() == r.statusText);
  return 0;
}
