// Input: one byte choosing the HTTP status (0: 200), then bytes read as a DNS over TLS stream (two-byte length
// frames, the first frame's id taken as the query's) and, whole, as a DNS over HTTPS body.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "korvel/dns/replies.h"

using namespace korvel::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int status = data[0] == 0 ? 200 : 100 + data[0];
  std::span<const uint8_t> rest(data + 1, size - 1);

  // The stream: frames as a TLS connection would deliver them.
  std::span<const uint8_t> s = rest;
  while (s.size() >= 2) {
    size_t len = size_t(s[0]) << 8 | s[1];
    if (s.size() < 2 + len) break;
    auto frame = s.subspan(2, len);
    uint16_t id = frame.size() >= 2 ? uint16_t(frame[0] << 8 | frame[1]) : 0;
    auto r = checkStreamReply(frame, id);
    if (r && (r->size() != frame.size() || MsgID(*r) != id)) abort();
    if (r) (void)msgToLogString(*r);
    s = s.subspan(2 + len);
  }

  std::string_view body(reinterpret_cast<const char*>(rest.data()), rest.size());
  auto r = checkDoHReply(status, body, "https://fuzz.test/dns-query");
  if (r) {
    if (status != 200 || MsgID(*r) != 0 || r->size() > kMaxDoHBody) abort();
    (void)msgToIP(*r);
  }
  auto q = quoteBody(body);
  if (q.size() > 2 + 64 * 4 + 3) abort();
  auto b = base64URL(rest);
  if (b.size() != (rest.size() * 4 + 2) / 3 || b.find('=') != std::string::npos) abort();
  return 0;
}
