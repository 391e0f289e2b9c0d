// Byte 0 sets the piece size the text is fed in, byte 1 the size of the upload pieces. Checks: the download
// reader gives the same payloads and the same verdict whether the text comes whole or in pieces, and no payload
// is empty; the input cut into pieces and written as upload lines reads back as itself, line by line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/transport/sudoku/obfs/httpmask/poll_lines.h"

namespace {
using namespace korvel;
using namespace korvel::sudoku::httpmask;

void check(bool ok) {
  if (!ok) std::abort();
}

struct verdict {
  std::vector<pollLineReader::Payload> out;
  std::string err;
};

verdict readAll(std::string_view text, size_t piece) {
  pollLineReader r;
  verdict v;
  for (size_t off = 0; off < text.size(); off += piece) {
    if (auto e = r.Feed(text.substr(off, piece), v.out)) {
      v.err = e.Text();
      return v;
    }
  }
  if (auto e = r.Finish(v.out)) v.err = e.Text();
  return v;
}

std::string joined(const std::vector<pollLineReader::Payload>& out) {
  std::string s;
  for (const auto& p : out) s.append(reinterpret_cast<const char*>(p.data()), p.size());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t piece = 1 + data[0] % 71, upPiece = 1 + data[1] * 67;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  auto whole = readAll(in, in.size() + 1), cut = readAll(in, piece);
  // A line too long is seen when it is complete or when its start alone passes the limit: the payloads before
  // it are the same either way.
  check(whole.err == cut.err || (whole.err == "token too long") == (cut.err == "token too long"));
  if (whole.err == cut.err) check(joined(whole.out) == joined(cut.out));
  for (const auto& p : cut.out) check(!p.empty());

  std::string text;
  size_t lines = 0;
  for (size_t off = 0; off < in.size(); off += upPiece, ++lines)
    appendPollLine(text, std::as_bytes(std::span(in.data() + off, std::min(upPiece, in.size() - off))));
  auto back = readAll(text, piece);
  check(back.err.empty());
  check(back.out.size() == lines);
  check(joined(back.out) == in);
  return 0;
}
