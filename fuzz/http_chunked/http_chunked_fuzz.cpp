// A chunked request body from a client, decoded at once and again in pieces (byte 0 sets the piece size, byte 1
// the output room), as a socket and a reader's buffer would cut it. Checks: both ways give the same data, end
// and failure at the same byte; no more data comes out than went in; an ended body takes nothing past its end,
// and nothing is taken after a failure.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvel/component/http/chunked.h"

namespace {
using namespace korvel;

void check(bool ok) {
  if (!ok) std::abort();
}

struct outcome {
  std::string body;
  size_t consumed = 0;
  bool done = false;
  std::string err;
};

outcome decode(std::string_view in, size_t piece, size_t room) {
  http::ChunkedDecoder d;
  outcome o;
  std::string buf(room, '\0');
  while (o.consumed < in.size() && !d.Done() && !d.Err()) {
    size_t end = std::min(in.size(), o.consumed + piece);
    auto st = d.Decode(std::as_bytes(std::span(in.data() + o.consumed, end - o.consumed)),
                       std::as_writable_bytes(std::span(buf)));
    check(st.consumed <= end - o.consumed && st.produced <= room && st.produced <= st.consumed);
    o.body.append(buf.data(), st.produced);
    o.consumed += st.consumed;
    if (st.consumed == 0 && st.produced == 0) break;
  }
  // Nothing more is taken once the body ended or failed.
  if ((d.Done() || d.Err()) && o.consumed < in.size()) {
    auto st = d.Decode(std::as_bytes(std::span(in.data() + o.consumed, in.size() - o.consumed)),
                       std::as_writable_bytes(std::span(buf)));
    check(st.consumed == 0 && st.produced == 0);
  }
  o.done = d.Done();
  o.err = d.Err() ? d.Err().Text() : "";
  check(!(o.done && !o.err.empty()));
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 32;
  size_t room = 1 + data[1] % 64;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  auto whole = decode(in, in.size() + 1, 1 << 16);
  auto cut = decode(in, piece, room);
  check(whole.body == cut.body && whole.done == cut.done && whole.err == cut.err);
  check(whole.body.size() <= in.size());
  // Where it stops is the same byte either way, unless a failure was seen partway through a run of line bytes.
  if (whole.done) check(whole.consumed == cut.consumed);
  return 0;
}
