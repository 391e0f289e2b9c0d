// Byte 0 sets the size of each piece the answer arrives in (1 to 64 bytes), byte 1 the body cap, byte 2's bit 0
// a HEAD request; the rest is what the panel sends, then the connection ends. Checks: the answer read in pieces
// is the answer read at once (state, failure, status, headers, body); the body never passes the cap and a HEAD
// answer has none; header names are in lower case; a failure has a text and anything else has none.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/account/api/http_answer_reader.h"

namespace {
using tarvolen::account::HttpAnswerReader;
using State = HttpAnswerReader::State;

void check(bool ok) {
  if (!ok) std::abort();
}

void end(HttpAnswerReader& r) {
  if (r.state() == State::head || r.state() == State::body) r.finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 1 << 18) return 0;
  const size_t piece = 1 + data[0] % 64;
  const std::int64_t cap = std::int64_t(data[1]) * 37;
  const bool head = data[2] & 1;
  const std::string_view in(reinterpret_cast<const char*>(data) + 3, size - 3);

  HttpAnswerReader pieces(cap, head), whole(cap, head);
  for (size_t off = 0; off < in.size(); off += piece) {
    if (pieces.feed(in.substr(off, piece)) == State::failed) break;
  }
  end(pieces);
  whole.feed(in);
  end(whole);

  check(pieces.state() == whole.state() && pieces.failure() == whole.failure());
  check(pieces.status() == whole.status() && pieces.headers() == whole.headers());
  check(pieces.body() == whole.body());
  check(std::int64_t(whole.body().size()) <= cap);
  if (head && whole.state() == State::done) check(whole.body().empty());
  for (const auto& [name, value] : whole.headers())
    for (char c : name) check(c < 'A' || c > 'Z');
  check((whole.state() == State::failed) == (whole.failure() != HttpAnswerReader::Failure::none));
  check((whole.state() == State::failed) == !whole.failureText().empty());
  return 0;
}
